// pstozorvaneopvp run as the scheduler runs it, with a stand-in gs on PATH
// that records its arguments and the job it receives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/common/sandboxPlaces.h"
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

// Another account that takes every name the spool file could have had by
// its process id (files, and links to a file it wants written) neither
// stops nor redirects a job. The filter runs with /tmp private and as
// process 2 of a PID namespace of its own, so its old name is known.
TEST_F(FilterProgram, PreCreatedSpoolNamesNeitherStopNorRedirectTheJob) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedThreads;
    constexpr int kNames = 32768;
    constexpr uid_t kOtherAccount = 65534;
    const std::string job = sample_job();
    std::string path = job_file(job);
    std::string victim = dir_ + "/victim";
    write_file(victim, "keep\n");
    std::string report = dir_ + "/report";
    std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
    std::vector<std::string> argv = {"pstozorvaneopvp", "7", "u", "t", "1", "", path};
    std::vector<std::string> env_text = environment();
    std::vector<char *> args, env;
    for (std::string &arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    for (std::string &entry : env_text) env.push_back(&entry[0]);
    env.push_back(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A private /tmp that still shows the test's directory, and the
        // filter and its files wherever the checkout lies.
        // (Each step that fails ends the child with a status of its own.)
        if (unshare(CLONE_NEWNS) != 0) _exit(110);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(111);
        if (sandboxPrivateTmp({dir_}) != 0) _exit(112);
        chmod(dir_.c_str(), 0755);
        pid_t other = fork();
        if (other == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kOtherAccount) != 0 || setuid(kOtherAccount) != 0)
                _exit(1);
            for (int pid = 1; pid <= kNames; pid++) {
                std::string name = "/tmp/zorvane_opvp_data" + std::to_string(pid) + ".ps";
                if (pid % 2 == 0 ? symlink(victim.c_str(), name.c_str()) != 0
                                 : (write_file(name, "taken\n"), !file_exists(name)))
                    _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        if (other < 0 || waitpid(other, &status, 0) != other || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            _exit(121);
        if (unshare(CLONE_NEWPID) != 0) _exit(122);
        pid_t init = fork();
        if (init == 0) {
            // A procfs of the namespace, where the filter finds itself by
            // number (the sanitizers' leak check does).
            if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(119);
            pid_t filter = fork();
            if (filter == 0) exec_filter(args.data(), env.data(), "/dev/null", out_path, err_path);
            int filter_status = 0;
            if (filter != 2 || waitpid(filter, &filter_status, 0) != filter) _exit(123);
            _exit(WIFEXITED(filter_status) ? WEXITSTATUS(filter_status) : 124);
        }
        int init_status = 0;
        if (init < 0 || waitpid(init, &init_status, 0) != init || !WIFEXITED(init_status)) _exit(127);
        // What the other account made is all still there, unchanged.
        int intact = 0;
        for (int pid = 1; pid <= kNames; pid++) {
            std::string name = "/tmp/zorvane_opvp_data" + std::to_string(pid) + ".ps";
            char target[4096];
            ssize_t n = readlink(name.c_str(), target, sizeof target);
            intact += pid % 2 == 0
                          ? (n == static_cast<ssize_t>(victim.size()) && victim.compare(0, n, target, n) == 0)
                          : read_file(name) == "taken\n";
        }
        write_file(report, std::to_string(intact) + " " + std::to_string(spool_files_left().size()) + "\n");
        _exit(WEXITSTATUS(init_status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err_path);
    EXPECT_TRUE(std::regex_match(read_file(err_path),
                                 std::regex(kStart + "DEBUG: pstozorvaneopvp ps_ifd,[0-9]+\\.\n")))
        << read_file(err_path);
    EXPECT_EQ(read_file(out_path), "PRINTER-DATA");
    EXPECT_TRUE(recorded_job() == job) << "the renderer must receive the job unchanged";
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(read_file(report), std::to_string(kNames) + " " + std::to_string(kNames) + "\n")
        << "every name the other account made stays as it was, and no other is left";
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
