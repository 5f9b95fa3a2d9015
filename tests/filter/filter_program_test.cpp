// pstozorvaneopvp run as the scheduler runs it, with a stand-in gs on PATH
// that records its arguments and the job it receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/filter/filter_test_util.h"

namespace {

const std::string kStart = "DEBUG: pstozorvaneopvp start.\n";

std::vector<std::string> split_nul(const std::string &data) {
    std::vector<std::string> parts;
    size_t start = 0, end;
    while ((end = data.find('\0', start)) != std::string::npos) {
        parts.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> gs_arguments(const std::string &doc_info, const std::string &device = "opvp",
                                      const std::string &model = "M") {
    return {"-r600",
            "-sPAPERSIZE=a4",
            "-q",
            "-dBATCH",
            "-dSAFER",
            "-dQUIET",
            "-dNOPAUSE",
            "-sDEVICE=" + device,
            "-sDriver=D",
            "-sModel=" + model,
            "-sDocInfo=" + doc_info,
            "-sOutputFile=-",
            "-"};
}

class FilterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ppd_ = write_fixture_ppd(dir_);
    }

    std::vector<std::string> environment(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> env = {"PATH=" + stub_dir() + ":/usr/bin:/bin", "PPD=" + ppd_,
                                        "GS_STUB_DIR=" + dir_};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    std::string job_file(const std::string &data) const {
        write_file(dir_ + "/job.ps", data);
        return dir_ + "/job.ps";
    }

    bool renderer_ran() const { return file_exists(dir_ + "/args"); }
    std::vector<std::string> recorded_arguments() const { return split_nul(read_file(dir_ + "/args")); }
    std::string recorded_job() const { return read_file(dir_ + "/stdin"); }

    std::string dir_, ppd_;
};

std::string sample_job() {
    std::string job = "%!PS-Adobe-3.0\r\n%%BeginFeature: *MediaType Thick\r\n%%EndFeature\n";
    for (int i = 0; i < 200000; ++i) job += static_cast<char>((i * 7919) & 0xff);
    return job + "\nshowpage\n";
}

TEST_F(FilterProgram, WrongArgumentCountStopsAtOnce) {
    for (size_t count : {1u, 5u, 8u}) {
        std::vector<std::string> argv = {"pstozorvaneopvp"};
        while (argv.size() < count) argv.push_back(argv.size() == 5 ? "" : "1");
        RunResult run = run_filter(argv, environment());
        EXPECT_EQ(run.exit_status, 1) << count << " arguments";
        EXPECT_EQ(run.err, kStart + "ERROR: pstozorvaneopvp illegal parameter number.\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(renderer_ran());
        EXPECT_TRUE(spool_files_left().empty());
    }
}

TEST_F(FilterProgram, MissingFileIsReported) {
    RunResult run =
        run_filter({"pstozorvaneopvp", "1", "u", "t", "1", "", dir_ + "/absent.ps"}, environment());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, kStart + "ERROR: can't open file - : No such file or directory\n");
    EXPECT_FALSE(renderer_ran());
    EXPECT_TRUE(spool_files_left().empty());
}

// The renderer gets the exact command and the job byte for byte, from a
// named file or from standard input alike, and its output is the filter's.
TEST_F(FilterProgram, RendersTheJobThroughTheCommand) {
    const std::string job = sample_job();
    std::string path = job_file(job);
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string stdin_path;
    } cases[] = {
        {"file argument", {"pstozorvaneopvp", "7", "u", "t", "1", "MediaType=plain", path}, "/dev/null"},
        {"standard input", {"pstozorvaneopvp", "7", "u", "t", "1", "MediaType=plain"}, path},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = run_filter(c.argv, environment(), c.stdin_path);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "PRINTER-DATA") << "nothing but the renderer's data on standard output";
        EXPECT_TRUE(
            std::regex_match(run.err, std::regex(kStart + "DEBUG: pstozorvaneopvp ps_ifd,[0-9]+\\.\n")))
            << run.err;
        EXPECT_EQ(recorded_arguments(), gs_arguments("MT=plain,RES=600dpi,PS=A4"));
        EXPECT_TRUE(recorded_job() == job) << "the renderer must receive the job unchanged";
        EXPECT_EQ(read_file(dir_ + "/tmp-listing").find("zorvane_opvp_data"), std::string::npos)
            << "the spool file's name is gone while the renderer runs";
        EXPECT_TRUE(spool_files_left().empty());
    }
}

TEST_F(FilterProgram, EmptyOptionsAndEmptyJob) {
    RunResult run = run_filter({"pstozorvaneopvp", "1", "u", "t", "1", ""}, environment());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(recorded_arguments(), gs_arguments("RES=600dpi,PS=A4"));
    EXPECT_EQ(recorded_job(), "");
    EXPECT_TRUE(spool_files_left().empty());
}

TEST_F(FilterProgram, CommandThatCannotBeBuilt) {
    struct Case {
        const char *name;
        std::vector<std::string> env;
    } cases[] = {
        {"PPD without a device keyword",
         {"PATH=" + stub_dir() + ":/usr/bin:/bin", "GS_STUB_DIR=" + dir_,
          "PPD=" + write_fixture_ppd(make_temp_dir(), {"*opvpDevice"})}},
        {"no PPD in the environment", {"PATH=" + stub_dir() + ":/usr/bin:/bin", "GS_STUB_DIR=" + dir_}},
    };
    std::string path = job_file("%!PS\nshowpage\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = run_filter({"pstozorvaneopvp", "1", "u", "t", "1", "", path}, c.env);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_TRUE(
            std::regex_match(run.err, std::regex(kStart + "DEBUG: pstozorvaneopvp ps_ifd,[0-9]+\\.\n"
                                                          "ERROR: can't make parameter - : [^\n]+\n")))
            << run.err;
        EXPECT_FALSE(renderer_ran());
        EXPECT_TRUE(spool_files_left().empty()) << "the spool file is removed";
    }
}

// A renderer that fails fails the job: the scheduler reads the ERROR line
// and the exit status. Pages are reported only for a job that rendered.
TEST_F(FilterProgram, FailedRenderFailsTheJob) {
    std::string path = job_file("%!PS\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n");
    std::vector<std::string> argv = {"pstozorvaneopvp", "1", "u", "t", "1", ""};
    const std::string spooled = kStart + "DEBUG: pstozorvaneopvp ps_ifd,3.\n";
    struct Case {
        const char *name;
        std::vector<std::string> env;
        int exit_status;
        std::string err_tail;  // after the start and spool messages
    } cases[] = {
        {"renderer succeeds", environment(), 0, "PAGE: 1 1\nPAGE: 2 1\n"},
        {"renderer exits with 3", environment({"GS_STUB_EXIT=3"}), 1,
         "ERROR: pstozorvaneopvp renderer exited with status 3.\n"},
        {"renderer killed", environment({"GS_STUB_KILL_SHELL=1"}), 1,
         "ERROR: pstozorvaneopvp renderer killed by signal 9.\n"},
        {"renderer fails without reading", environment({"GS_STUB_QUIT=1", "GS_STUB_EXIT=2"}), 1,
         "ERROR: pstozorvaneopvp renderer exited with status 2.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = run_filter(argv, c.env, path);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.err, spooled + c.err_tail);
        EXPECT_TRUE(spool_files_left().empty());
    }

    // No gs at all: the shell says so and ends with 127.
    RunResult run = run_filter(argv, {"PATH=/nonexistent", "PPD=" + ppd_}, path);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("gs"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ERROR: pstozorvaneopvp renderer exited with status 127.\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("PAGE:"), std::string::npos) << run.err;
    EXPECT_TRUE(spool_files_left().empty());
}

// No descriptors left for the pipe: the renderer cannot be started, so the
// filter says why and fails without copying or waiting, and leaves no spool
// file. Descriptors 0 to 2 and the spool file's 3 leave one free below 5.
TEST_F(FilterProgram, RendererThatCannotBeStarted) {
    std::string path = job_file("%!PS\nshowpage\n");
    RunResult run = run_filter({"pstozorvaneopvp", "1", "u", "t", "1", ""}, environment(), path, 5);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, kStart +
                           "DEBUG: pstozorvaneopvp ps_ifd,3.\n"
                           "ERROR: can't start renderer - : Too many open files\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(renderer_ran());
    EXPECT_TRUE(spool_files_left().empty());
}

// A renderer that ends without reading the whole job, but successfully,
// ends the filter by SIGPIPE as a write into the closed pipe always did; one
// that fails is reported even though the job did not fit into the pipe.
// Either way no spool file is left behind.
TEST_F(FilterProgram, RendererThatQuitsEarly) {
    std::string path = job_file(std::string(8 << 20, 'x'));
    std::vector<std::string> argv = {"pstozorvaneopvp", "1", "u", "t", "1", ""};
    RunResult run = run_filter(argv, environment({"GS_STUB_QUIT=1"}), path);
    EXPECT_EQ(run.exit_status, 128 + SIGPIPE);
    EXPECT_EQ(run.err, kStart + "DEBUG: pstozorvaneopvp ps_ifd,3.\n");
    EXPECT_TRUE(spool_files_left().empty());

    run = run_filter(argv, environment({"GS_STUB_QUIT=1", "GS_STUB_EXIT=1"}), path);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, kStart +
                           "DEBUG: pstozorvaneopvp ps_ifd,3.\n"
                           "ERROR: pstozorvaneopvp renderer exited with status 1.\n");
    EXPECT_TRUE(spool_files_left().empty());
}

// PPD values and job options reach Ghostscript as single words that the
// shell never interprets.
TEST_F(FilterProgram, ShellCharactersReachTheRendererLiterally) {
    ppd_ = write_fixture_ppd(
        dir_, {"*opvpDevice", "*opvpModel"},
        {"*opvpDevice: \"op;touch${IFS}/tmp/pwned;\"", "*opvpModel: \"it's$(touch${IFS}/tmp/pwned2)\""});
    const std::string media = "a\"b\\c$(touch /tmp/pwned3)`touch /tmp/pwned4`'";
    std::string options = "MediaType='a\"b\\\\c$(touch /tmp/pwned3)`touch /tmp/pwned4`\\''";
    std::string path = job_file("%!PS\nshowpage\n");
    RunResult run = run_filter({"pstozorvaneopvp", "1", "u", "t", "1", options, path}, environment());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(recorded_arguments(),
              gs_arguments("MT=" + media + ",RES=600dpi,PS=A4", "op;touch${IFS}/tmp/pwned;",
                           "it's$(touch${IFS}/tmp/pwned2)"));
    for (const char *name : {"/tmp/pwned", "/tmp/pwned2", "/tmp/pwned3", "/tmp/pwned4"}) {
        EXPECT_FALSE(file_exists(name)) << name;
    }
}

// The scheduler cancels a job with SIGTERM, which ends the filter at once,
// also while the job is still being spooled: nothing may stay in /tmp.
TEST_F(FilterProgram, CancelDuringSpoolingLeavesNoSpoolFile) {
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    std::string program = filter_program();
    std::vector<std::string> env_text = environment();
    std::vector<char *> env;
    for (const std::string &entry : env_text) env.push_back(const_cast<char *>(entry.c_str()));
    env.push_back(nullptr);
    char *args[] = {const_cast<char *>("pstozorvaneopvp"),
                    const_cast<char *>("1"),
                    const_cast<char *>("u"),
                    const_cast<char *>("t"),
                    const_cast<char *>("1"),
                    const_cast<char *>(""),
                    nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        dup2(feed[0], 0);
        dup2(quiet, 1);
        dup2(quiet, 2);
        close_range(3, ~0u, 0);
        execve(program.c_str(), args, env.data());
        _exit(126);
    }
    close(feed[0]);
    // Once a megabyte has gone into a 64 KiB pipe, the filter is spooling.
    std::string block(size_t{64} * 1024, 'x');
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(write(feed[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(feed[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(spool_files_left().empty());
    EXPECT_FALSE(renderer_ran());
}

}  // namespace
