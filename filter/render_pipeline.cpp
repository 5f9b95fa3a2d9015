#include "filter/render_pipeline.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "filter/constants.h"
#include "filter/file_io.h"

pid_t start_renderer(const char *path, char *const arguments[], int output, int pipe_fds[2]) {
    // Close-on-exec keeps the write end out of every program the filter
    // starts, so the renderer sees the end of its input when the copy ends.
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) return -1;
    // A pipe that holds several copy blocks cuts the switches between the
    // filter and the renderer; the default size serves too if refused.
    fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(filter::kPipeSize));
    pid_t child = fork();
    if (child < 0) {
        int saved_errno = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        errno = saved_errno;
        return -1;
    }
    if (child == 0) {
        if (pipe_fds[0] != 0) {
            dup2(pipe_fds[0], 0);
            close(pipe_fds[0]);
        } else {
            fcntl(0, F_SETFD, 0);
        }
        close(pipe_fds[1]);
        if (output != 1) {
            dup2(output, 1);
            close(output);
        }
        // The filter ignores SIGPIPE while it feeds the renderer; the renderer
        // keeps the default.
        signal(SIGPIPE, SIG_DFL);
        execv(path, arguments);
        write_all(2, filter::kMsgExec, sizeof filter::kMsgExec - 1);
        _exit(filter::kExecFailedStatus);
    }
    close(pipe_fds[0]);
    return child;
}

namespace {

// Moves input to output inside the kernel, size bytes at a time, while
// output is a pipe. Returns 0 at the end of the input, 1 when the reader
// went away, and -1 at another failure, leaving the rest (from the file
// position reached) to the copy through the buffer, which reports what went
// wrong.
int splice_all(int input, int output, size_t size) {
    while (true) {
        ssize_t moved = splice(input, nullptr, output, nullptr, size, SPLICE_F_MOVE);
        if (moved == 0) return 0;
        if (moved < 0 && errno == EPIPE) return 1;
        if (moved < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

CopyEnd copy_to_renderer(int input, int output, char *buffer, size_t size) {
    int spliced = splice_all(input, output, size);
    if (spliced == 0) return CopyEnd::kDone;
    if (spliced > 0) return CopyEnd::kRendererGone;
    while (true) {
        ssize_t count = read_some(input, buffer, size);
        if (count == 0) return CopyEnd::kDone;
        if (count < 0) {
            fprintf(stderr, filter::kMsgReadError, errno);
            return CopyEnd::kFailed;
        }
        if (write_all(output, buffer, static_cast<size_t>(count)) < 0) {
            if (errno == EPIPE) return CopyEnd::kRendererGone;
            fprintf(stderr, filter::kMsgWriteError, errno);
            return CopyEnd::kFailed;
        }
    }
}

int renderer_outcome(int wait_status, CopyEnd copy, const PageCount &pages) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        if (copy == CopyEnd::kRendererGone) return -1;
        if (copy == CopyEnd::kDone) report_pages(pages);
        return 0;
    }
    if (WIFSIGNALED(wait_status)) {
        fprintf(stderr, filter::kMsgRendererSignal, WTERMSIG(wait_status));
    } else {
        fprintf(stderr, filter::kMsgRendererStatus, WEXITSTATUS(wait_status));
    }
    return 1;
}

int render_spooled_job(int spool, ParamList &captured, const char *command, const PageCount &pages) {
    char *arguments[] = {const_cast<char *>(filter::kShellName), const_cast<char *>("-c"),
                         const_cast<char *>(command), nullptr};
    char *buffer = alloc_io_buffer(filter::kBlockSize);
    int pipe_fds[2] = {-1, -1};
    pid_t child = -1;
    const char *failure = nullptr;
    // A renderer that stops reading must not end the filter before its exit
    // status is known: a failed render is to be reported.
    struct sigaction ignore = {}, saved_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_pipe);
    if (buffer == nullptr) {
        failure = filter::kMsgCopyBuffer;
    } else {
        child = start_renderer(filter::kShellPath, arguments, 1, pipe_fds);
        if (child < 0) failure = filter::kMsgRenderer;
    }
    CopyEnd copy = CopyEnd::kFailed;
    if (failure == nullptr) copy = copy_to_renderer(spool, pipe_fds[1], buffer, filter::kBlockSize);

    int saved_errno = errno;
    free(buffer);
    param_list_free(captured);
    close(spool);
    if (failure != nullptr) {
        sigaction(SIGPIPE, &saved_pipe, nullptr);
        errno = saved_errno;
        perror(failure);
        return 1;
    }
    close(pipe_fds[1]);  // the renderer's end of input
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    return renderer_outcome(status, copy, pages);
}
