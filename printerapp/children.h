// The renderers of a job as child processes: one process group of their own
// per job (pdftops, the filter, its shell and Ghostscript), their printer data
// copied to the device as it comes, their "PAGE:" lines counted as
// impressions, and the whole group ended when the job is cancelled. Waits
// are poll timeouts; no signal is caught or sent to this process.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

struct ChildStep {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // added to the environment ("NAME=value")
};

struct PipelineResult {
    int pages = 0;           // "PAGE:" lines of the children
    long long bytes = 0;     // printer data sent to the device
    bool cancelled = false;  // the job was cancelled and the children ended
    bool failed = false;     // a child failed or could not start, or the device refused data
    std::string reason;      // what failed, for the job's message
};

// Runs the steps as a pipeline (each one's standard output into the next
// one's standard input; the first reads inputFd) in a new process group and
// copies the last one's output to the device. Returns 0 when every step ended
// with status 0, -1 otherwise (*result says why).
int runPipeline(pappl_job_t *job, pappl_device_t *device, int inputFd, const std::vector<ChildStep> &steps,
                PipelineResult *result);
