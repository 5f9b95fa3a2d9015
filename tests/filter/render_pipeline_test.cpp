// start_renderer and copy_to_renderer with real processes, pipes and files.
#include "filter/render_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>

#include "filter/constants.h"
#include "tests/filter/filter_test_util.h"

namespace {

// Sends this process's standard error to a file for the life of the object.
class StderrCapture {
public:
    // Saves the real standard error with dup, then points descriptor 2 at the truncated file for
    // the rest of the object's life.
    explicit StderrCapture(const std::string &path) : path_(path) {
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Restores descriptor 2 before reading, so the file is complete and later test output goes
    // back to the real standard error.
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        // A negative saved_ marks standard error as already restored, so text() and the destructor
        // may both call this.
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Gives the exit status, or 128 plus the signal number for a killed child, as run_filter does.
// Returns -1 when waitpid fails.
int wait_status(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// start_renderer runs the program with the pipe as its standard input and output as its standard
// output. It returns the child's pid and leaves the parent only the write end.
TEST(FilterRenderPipeline, RendererReadsThePipeAndWritesTheOutput) {
    std::string dir = make_temp_dir();
    int output = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(output, 0);
    char *arguments[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                         const_cast<char *>("cat; echo end"), nullptr};
    int pipe_fds[2];
    pid_t child = start_renderer("/bin/sh", arguments, output, pipe_fds);
    ASSERT_GT(child, 0);
    EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1) << "the parent keeps no read end";
    const std::string data = "%!PS\nshowpage\n";
    ASSERT_EQ(write(pipe_fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Closing the write end gives cat its end of file. Without it the child would never exit, and
    // waiting would hang.
    close(pipe_fds[1]);
    EXPECT_EQ(wait_status(child), 0);
    close(output);
    EXPECT_EQ(read_file(dir + "/out"), data + "end\n");
}

// A path that cannot be executed still yields a child, since the fork succeeded. The child reports
// "execl() error" on standard error and exits with a non-zero status.
TEST(FilterRenderPipeline, FailedExecIsReportedByTheChild) {
    std::string dir = make_temp_dir();
    char *arguments[] = {const_cast<char *>("absent"), nullptr};
    int pipe_fds[2];
    StderrCapture capture(dir + "/err");
    pid_t child = start_renderer((dir + "/absent").c_str(), arguments, 1, pipe_fds);
    ASSERT_GT(child, 0);
    int status = wait_status(child);
    close(pipe_fds[1]);
    EXPECT_NE(status, 0);
    EXPECT_EQ(capture.text(), "execl() error\n");
}

TEST(FilterRenderPipeline, CopiesToPipesAndFilesAlike) {
    std::string dir = make_temp_dir();
    // Three blocks and 11 bytes, so the last read is a partial block. A byte every 97 positions is
    // set from its index to vary the content, NULs included.
    std::string data(3 * filter::kBlockSize + 11, 'x');
    for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>(i);
    write_file(dir + "/job", data);
    char buffer[4096];

    int input = open((dir + "/job").c_str(), O_RDONLY);
    int output = open((dir + "/copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(copy_to_renderer(input, output, buffer, sizeof buffer), CopyEnd::kDone);
    close(input);
    close(output);
    EXPECT_TRUE(read_file(dir + "/copy") == data) << "file to file";

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The reader child drains the pipe into a file, so the copy never blocks on a full pipe.
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(pipe_fds[1]);
        int out = open((dir + "/piped").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char chunk[65536];
        ssize_t count;
        while ((count = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
            if (write(out, chunk, static_cast<size_t>(count)) != count) _exit(1);
        }
        _exit(0);
    }
    close(pipe_fds[0]);
    input = open((dir + "/job").c_str(), O_RDONLY);
    // Starting at offset 5 shows that the copy begins at the input's current position rather than
    // at its start.
    ASSERT_EQ(lseek(input, 5, SEEK_SET), 5);
    EXPECT_EQ(copy_to_renderer(input, pipe_fds[1], buffer, sizeof buffer), CopyEnd::kDone);
    close(input);
    close(pipe_fds[1]);
    EXPECT_EQ(wait_status(reader), 0);
    EXPECT_TRUE(read_file(dir + "/piped") == data.substr(5)) << "file to pipe, from the position";
}

// Reading a directory fails with EISDIR, and writing to /dev/null opened read-only fails with
// EBADF. Each gives kFailed and one ERROR line naming the errno.
TEST(FilterRenderPipeline, CopyErrorsAreReported) {
    std::string dir = make_temp_dir();
    write_file(dir + "/job", "data\n");
    struct Case {
        const char *name;
        std::string input;  // opened read-only
        int output_flags;   // for /dev/null
        std::string message;
    } cases[] = {
        {"input that cannot be read", dir, O_WRONLY,
         "ERROR: pstozorvaneopvp read error," + std::to_string(EISDIR) + ".\n"},
        {"output that cannot be written", dir + "/job", O_RDONLY,
         "ERROR: pstozorvaneopvp write error," + std::to_string(EBADF) + ".\n"},
    };
    char buffer[4096];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int input = open(c.input.c_str(), O_RDONLY);
        int output = open("/dev/null", c.output_flags);
        StderrCapture capture(dir + "/err");
        EXPECT_EQ(copy_to_renderer(input, output, buffer, sizeof buffer), CopyEnd::kFailed);
        EXPECT_EQ(capture.text(), c.message);
        close(input);
        close(output);
    }
}

// A reader that went away ends the copy quietly, through the kernel's copy
// into a pipe and through the buffer alike (nothing splices into a socket).
TEST(FilterRenderPipeline, CopyEndsQuietlyWhenTheRendererIsGone) {
    std::string dir = make_temp_dir();
    write_file(dir + "/job", std::string(2 * filter::kBlockSize, 'x'));
    // SIGPIPE is ignored, so a write to the closed end returns an error instead of ending the test
    // process. The previous action is restored afterwards.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    char buffer[4096];
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int ends[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
        // The reading end is closed before the copy starts, so the reader is gone from the first
        // write.
        close(ends[0]);
        int input = open((dir + "/job").c_str(), O_RDONLY);
        StderrCapture capture(dir + "/err");
        EXPECT_EQ(copy_to_renderer(input, ends[1], buffer, sizeof buffer), CopyEnd::kRendererGone);
        EXPECT_EQ(capture.text(), "");
        close(input);
        close(ends[1]);
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

// The renderer's end decides the filter's: its exit status or signal is
// named, and pages are reported only for a whole job rendered.
TEST(FilterRenderPipeline, RendererOutcome) {
    std::string dir = make_temp_dir();
    PageCount two_pages;
    two_pages.pages = 2;
    // A clean exit after a full copy returns 0 and reports one "PAGE: n 1" line per counted page.
    // A clean exit after a copy error returns 0 without pages, and one after the renderer stopped
    // reading returns -1 silently. Any non-zero exit or signal returns 1 with an ERROR line naming
    // it.
    struct Case {
        const char *name;
        int wait_status;
        CopyEnd copy;
        int result;
        std::string message;
    } cases[] = {
        {"success", W_EXITCODE(0, 0), CopyEnd::kDone, 0, "PAGE: 1 1\nPAGE: 2 1\n"},
        {"success after a copy error", W_EXITCODE(0, 0), CopyEnd::kFailed, 0, ""},
        {"success without reading it all", W_EXITCODE(0, 0), CopyEnd::kRendererGone, -1, ""},
        {"exit status", W_EXITCODE(1, 0), CopyEnd::kDone, 1,
         "ERROR: pstozorvaneopvp renderer exited with status 1.\n"},
        {"exit status, stopped reading", W_EXITCODE(127, 0), CopyEnd::kRendererGone, 1,
         "ERROR: pstozorvaneopvp renderer exited with status 127.\n"},
        {"signal", W_EXITCODE(0, SIGKILL), CopyEnd::kDone, 1,
         "ERROR: pstozorvaneopvp renderer killed by signal 9.\n"},
        {"signal after a copy error", W_EXITCODE(0, SIGSEGV), CopyEnd::kFailed, 1,
         "ERROR: pstozorvaneopvp renderer killed by signal 11.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture(dir + "/err");
        EXPECT_EQ(renderer_outcome(c.wait_status, c.copy, two_pages), c.result);
        EXPECT_EQ(capture.text(), c.message);
    }
}

}  // namespace
