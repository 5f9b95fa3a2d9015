/*
 * Runs a job's renderers as a chain of child processes in one process group, copies the last one's
 * output to a PAPPL device and reads the messages all of them write to one shared error pipe.
 * runPipeline links the steps with pipes through spawnStep, then polls the final output and the
 * message pipe together. Output stays held until earlierSteps reports that every step before the
 * last ended with status 0. Cancellation, a device refusal or a failed earlier step ends the loop;
 * endChildren then signals the group if needed and collects every child, and the collected
 * statuses decide the return value.
 */
#include "printerapp/children.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "printerapp/constants.h"

extern char **environ;

namespace {

// A status of -1 means waitpid has not collected this child yet; both endChildren and earlierSteps
// skip or fill it by that rule.
struct Child {
    pid_t pid = -1;
    int status = -1;  // wait status once collected
};

// Spawns one step with its descriptors in group pgid (0: a new group led by
// it). Every signal at its default action, none blocked; no descriptor of
// ours but 0, 1 and 2 goes along.
pid_t spawnStep(const ChildStep &step, int in, int out, int err, pid_t pgid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Closing every descriptor from 3 upward after the dup2 actions leaves the child only the
    // three descriptors mapped above, whatever else this process holds open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A pgid of 0 makes the first step lead a new group; later steps join it with the first pid,
    // so one kill(-pgid) reaches all of them.
    posix_spawnattr_setpgroup(&attr, pgid);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char *> argv;
    for (const std::string &arg : step.argv) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++) envp.push_back(*e);
    // The step's own entries come after the inherited environment.
    for (const std::string &e : step.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is used as the program path with no PATH search, and posix_spawn returns an error
    // number instead of setting errno, so any nonzero result becomes -1.
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Sleeps for ms milliseconds: poll with no descriptors waits out its timeout.
void pauseMs(int ms) { poll(nullptr, 0, ms); }

// Collects every child that has ended; with a deadline, sends SIGTERM to the
// group first and SIGKILL once the grace time is over.
void endChildren(std::vector<Child> &children, pid_t pgid, bool stop) {
    // A negative pid sends the signal to every process in the group.
    if (stop && pgid > 0) kill(-pgid, SIGTERM);
    int waited = 0;
    bool killed = false;
    for (;;) {
        bool running = false;
        for (Child &child : children) {
            if (child.pid <= 0 || child.status != -1) continue;
            int status = 0;
            // Without stop, each child is awaited in turn and blocks until it ends; with stop, or
            // after SIGKILL, WNOHANG lets the loop pause and count time toward the grace period.
            pid_t got = waitpid(child.pid, &status, stop || killed ? WNOHANG : 0);
            if (got == child.pid) {
                child.status = status;
            } else if (got < 0 && errno != EINTR) {
                // Gives the child a fixed status so that this loop stops waiting on it.
                child.status = 0xff00;
            } else {
                running = true;
            }
        }
        if (!running) return;
        pauseMs(printerapp::kChildPollMs);
        waited += printerapp::kChildPollMs;
        // With 50 ms pauses and a 3000 ms grace, SIGKILL goes to the group after 60 pauses in
        // which some child is still running.
        if (!killed && waited >= printerapp::kChildStopGraceMs && pgid > 0) {
            kill(-pgid, SIGKILL);
            killed = true;
        }
    }
}

// Handles complete lines of the children's messages.
void takeMessages(pappl_job_t *job, std::string &pending, PipelineResult *result) {
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        // Each complete line is removed from pending; a partial last line stays for the next read
        // to finish.
        pending.erase(0, end + 1);
        if (line.compare(0, 5, "PAGE:") == 0) {
            result->pages++;
            papplJobSetImpressionsCompleted(job, 1);
        } else if (line.compare(0, 6, "ERROR:") == 0) {
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", line.c_str());
            // Only the first ERROR: line sets the reason, with the spaces after the prefix
            // skipped: "ERROR:  no paper" gives "no paper".
            if (result->reason.empty()) result->reason = line.substr(line.find_first_not_of(' ', 6));
        } else if (!line.empty()) {
            papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "%s", line.c_str());
        }
    }
    // A tail of more than kCopyBytes with no newline is dropped, so a child that never ends a line
    // cannot grow this buffer without limit.
    if (pending.size() > printerapp::kCopyBytes) pending.clear();
}

// Marks the job failed (or cancelled) after the device refused data.
void deviceRefused(pappl_job_t *job, PipelineResult *result) {
    // A refused write during a cancelled job counts as cancelled, not as failed, and keeps any
    // earlier reason.
    result->cancelled = papplJobIsCanceled(job);
    if (!result->cancelled) {
        result->failed = true;
        result->reason = "the printer took no more data";
    }
}

// Collects the steps before the last that have ended. Returns 1 when all of
// them ended with status 0, 0 while one still runs, -1 (the result failed,
// with the reason) once one has failed.
int earlierSteps(std::vector<Child> &children, PipelineResult *result, const std::vector<ChildStep> &steps) {
    // Any step still running turns the result to 0, but a failed step returns -1 at once, even if
    // a step before it is still running.
    int done = 1;
    // The last step is left out; runPipeline checks it only after its output closes.
    for (size_t i = 0; i + 1 < children.size(); i++) {
        Child &child = children[i];
        if (child.status == -1) {
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) != child.pid) {
                done = 0;
                continue;
            }
            child.status = status;
        }
        if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
            result->failed = true;
            result->reason = steps[i].argv[0] + " could not read the document";
            return -1;
        }
    }
    return done;
}

}  // namespace

int runPipeline(pappl_job_t *job, pappl_device_t *device, int inputFd, const std::vector<ChildStep> &steps,
                PipelineResult *result) {
    *result = PipelineResult();
    int err[2];
    // O_CLOEXEC keeps both ends out of the children except where the spawn actions map them onto
    // 0, 1 or 2.
    if (pipe2(err, O_CLOEXEC) < 0) {
        result->failed = true;
        result->reason = "no pipe for the renderer's messages";
        return -1;
    }
    std::vector<Child> children;
    pid_t pgid = 0;
    int in = inputFd;
    int out = -1;
    bool started = true;
    for (size_t i = 0; i < steps.size(); i++) {
        int link[2];
        if (pipe2(link, O_CLOEXEC) < 0) {
            started = false;
            break;
        }
        Child child;
        child.pid = spawnStep(steps[i], in, link[1], err[1], pgid);
        // The parent closes the write end at once so that the next reader sees end of file when
        // this child exits; the previous pipe's read end now belongs to this child alone, while
        // the caller keeps inputFd.
        close(link[1]);
        if (in != inputFd) close(in);
        in = link[0];
        // On a failed spawn, link[0] is already in in, so it is closed through out below.
        if (child.pid < 0) {
            started = false;
            result->reason = "cannot start " + steps[i].argv[0];
            break;
        }
        if (pgid == 0) pgid = child.pid;
        children.push_back(child);
    }
    // out is the read end of the last step's standard output.
    out = in;
    // Without this close, err[0] would never reach end of file, because this process would still
    // hold a writer.
    close(err[1]);
    if (!started) {
        close(out);
        close(err[0]);
        // Steps already started are stopped and collected; a failure on the first step leaves pgid
        // 0, so no signal is sent.
        endChildren(children, pgid, true);
        result->failed = true;
        return -1;
    }

    std::string messages;
    std::vector<char> block(printerapp::kCopyBytes);
    // The last step's output is held back until every step before it has
    // ended well: a document the first step cannot read sends the printer
    // nothing at all (the filter reads all its input before it renders, so
    // this costs no time).
    bool released = children.size() < 2;
    std::string held;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        if (papplJobIsCanceled(job)) {
            result->cancelled = true;
            break;
        }
        if (!released) {
            // While output is held, each pass checks the earlier steps first; the held bytes are
            // counted and written in one piece when they are released.
            int earlier = earlierSteps(children, result, steps);
            if (earlier < 0) break;
            if (earlier > 0) {
                released = true;
                result->bytes += static_cast<long long>(held.size());
                if (!held.empty() && papplDeviceWrite(device, held.data(), held.size()) < 0) {
                    deviceRefused(job, result);
                    break;
                }
                held.clear();
            }
        }
        struct pollfd watch[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // Waits 50 ms instead of 500 ms while output is held, so the end of an earlier step is
        // noticed soon; a timeout only loops back to the cancel check.
        int ready = poll(watch, 2, released ? printerapp::kChildWaitMs : printerapp::kChildPollMs);
        if (ready <= 0) continue;
        if (watch[0].revents) {
            ssize_t n = read(out, block.data(), block.size());
            if (n <= 0) {
                // End of file or a read error closes this pipe for the loop; poll then ignores the
                // slot because its descriptor is -1.
                outOpen = false;
            } else if (!released) {
                held.append(block.data(), static_cast<size_t>(n));
            } else {
                result->bytes += n;
                if (papplDeviceWrite(device, block.data(), static_cast<size_t>(n)) < 0) {
                    deviceRefused(job, result);
                    break;
                }
            }
        }
        if (watch[1].revents) {
            char text[printerapp::kStatusReadBytes];
            ssize_t n = read(err[0], text, sizeof text);
            if (n <= 0) {
                errOpen = false;
            } else {
                messages.append(text, static_cast<size_t>(n));
                takeMessages(job, messages, result);
            }
        }
    }
    // The loop can end with output still held when both pipes closed first; the earlier steps are
    // checked once more. If one still runs (0) even though every pipe has closed, the job fails.
    if (!released && !result->cancelled && !result->failed) {
        int earlier = earlierSteps(children, result, steps);
        if (earlier > 0) {
            result->bytes += static_cast<long long>(held.size());
            if (!held.empty() && papplDeviceWrite(device, held.data(), held.size()) < 0)
                deviceRefused(job, result);
        } else if (earlier == 0) {
            result->failed = true;
            result->reason = "the renderers ended without their first step";
        }
    }
    // Only a cancelled or failed run signals the group; otherwise endChildren blocks until each
    // child has ended.
    bool stop = result->cancelled || result->failed;
    close(out);
    close(err[0]);
    endChildren(children, pgid, stop);
    if (stop) return -1;
    for (size_t i = 0; i < children.size(); i++) {
        int status = children[i].status;
        // A reason already set by an ERROR: line takes precedence; otherwise the first bad step
        // names itself, and a death by signal reports 128 plus the signal, so SIGKILL (9) gives
        // status 137.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result->failed = true;
            if (result->reason.empty())
                result->reason =
                    steps[i].argv[0] + " ended with status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
    return result->failed ? -1 : 0;
}
