// The render pipeline: starts the renderer command through the shell with a
// pipe on its standard input and copies the spooled job into that pipe.
#ifndef FILTER_RENDER_PIPELINE_H
#define FILTER_RENDER_PIPELINE_H

#include <sys/types.h>
#include <cstddef>

#include "filter/page_count.h"
#include "filter/param_list.h"

// Starts path with arguments (environment kept) in a child whose standard
// input is the read end of a new pipe and whose standard output is output;
// SIGPIPE is at its default action in the child.
// pipe_fds receives the pipe; the parent keeps only the write end
// pipe_fds[1] open. Returns the child's process id, or -1 with errno set
// when the pipe or the child cannot be created (no descriptor left open).
pid_t start_renderer(const char *path, char *const arguments[], int output, int pipe_fds[2]);

// How a copy into the renderer ended.
enum class CopyEnd {
    kDone,          // the whole input was copied
    kFailed,        // a read or write failed (reported on standard error)
    kRendererGone,  // the renderer closed its input first (nothing reported)
};

// Copies input to output through buffer until input ends; a read or write
// error is reported on standard error and ends the copy. With SIGPIPE
// ignored, a reader that went away ends the copy as kRendererGone.
CopyEnd copy_to_renderer(int input, int output, char *buffer, size_t size);

// The filter's end once the renderer ended with wait status: for a
// renderer that exited with 0, 0 (and the pages reported, when the whole
// job went in) or, when it stopped reading the job, -1: the filter is to
// end by SIGPIPE, as a write into its closed input ends it. Otherwise the
// renderer's status is reported as an ERROR line and the result is 1.
int renderer_outcome(int wait_status, CopyEnd copy, const PageCount &pages);

// Runs command through /bin/sh with the spooled job (descriptor spool) on
// its standard input and the filter's standard output as its own, then
// releases captured, closes spool and waits for the renderer. Returns the
// filter's exit status: 1 when the renderer could not be started (reported
// on standard error, nothing copied), otherwise renderer_outcome's result.
int render_spooled_job(int spool, ParamList &captured, const char *command, const PageCount &pages);

#endif
