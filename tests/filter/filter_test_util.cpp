/*
 * Helpers that run the filter as a separate process, plus small file utilities for the tests.
 * run_filter forks, and the child calls exec_filter. That routes standard input from a file and
 * standard output and error into files, closes every other descriptor, optionally caps open
 * descriptors, and replaces itself with the filter. The parent waits, reads both files and removes
 * them. Program and fixture paths come from the environment, with the built-in trees as fallback.
 * spool_files_left scans /tmp for the names the filter spools under.
 */
#include "tests/filter/filter_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The environment names the trees; the paths built in are the fallback for
// runners that do not pass it on.
std::string env_dir(const char *name, const char *built_in) {
    // A variable that is set but empty counts as unset.
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : built_in;
}

}  // namespace

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void write_file(const std::string &path, const std::string &data) {
    // Binary mode with truncation keeps NUL and CR bytes exactly and never leaves old content
    // behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string &path) {
    struct stat info;
    // lstat, so a symlink counts as existing even when its target does not.
    return lstat(path.c_str(), &info) == 0;
}

std::string make_temp_dir() {
    char name[] = "/tmp/filter-test.XXXXXX";
    // On failure the failure is recorded and the template, still ending in XXXXXX, is returned.
    if (mkdtemp(name) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return name;
}

std::string filter_program() {
    return env_dir("SUITE_BUILD_DIR", FILTER_TEST_BUILD_DIR) + "/filter/pstozorvaneopvp";
}

std::string stub_dir() { return env_dir("SUITE_SOURCE_DIR", FILTER_TEST_SOURCE_DIR) + "/tests/filter/stub"; }

std::string fixture_ppd(const std::vector<std::string> &drop, const std::vector<std::string> &add) {
    std::istringstream in(read_file(env_dir("SUITE_SOURCE_DIR", FILTER_TEST_SOURCE_DIR) +
                                    "/tests/filter/fixtures/opvp-test.ppd"));
    std::string text, line;
    while (std::getline(in, line)) {
        bool dropped = false;
        // A line is dropped when it starts with any of the prefixes. Dropping {"*opvpDevice"}
        // removes the "*opvpDevice: ..." line, and the lines in add are appended after the rest.
        for (const std::string &prefix : drop) dropped = dropped || line.rfind(prefix, 0) == 0;
        if (!dropped) text += line + "\n";
    }
    for (const std::string &extra : add) text += extra + "\n";
    return text;
}

std::string write_fixture_ppd(const std::string &dir, const std::vector<std::string> &drop,
                              const std::vector<std::string> &add) {
    std::string path = dir + "/printer.ppd";
    write_file(path, fixture_ppd(drop, add));
    return path;
}

std::vector<std::string> spool_files_left() {
    std::vector<std::string> names;
    DIR *dir = opendir("/tmp");
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir)) {
        // 17 is the length of "zorvane_opvp_data", so any file name with that prefix counts.
        if (strncmp(entry->d_name, "zorvane_opvp_data", 17) == 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

void exec_filter(char *const args[], char *const env[], const std::string &stdin_path,
                 const std::string &out_path, const std::string &err_path, int open_files) {
    int in = open(stdin_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit status 125 marks a failed redirection and 126 a failed execve, so neither can be
    // mistaken for the filter's own statuses.
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    // Nothing of the test process beyond the three standard descriptors.
    close_range(3, ~0u, 0);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The hard limit from getrlimit is kept, and only the soft limit changes. With 5, only
    // descriptors 0 to 4 can be open. With 0 the limit is left as it was.
    limit.rlim_cur = static_cast<rlim_t>(open_files);
    if (open_files > 0 && setrlimit(RLIMIT_NOFILE, &limit) < 0) _exit(125);
    execve(filter_program().c_str(), args, env);
    _exit(126);
}

RunResult run_filter(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                     const std::string &stdin_path, int open_files) {
    RunResult result;
    std::string dir = make_temp_dir();
    std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
    std::vector<char *> args, env;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string &entry : environment) env.push_back(const_cast<char *>(entry.c_str()));
    env.push_back(nullptr);
    std::string program = filter_program();

    pid_t child = fork();
    // exec_filter never returns in the child.
    if (child == 0) exec_filter(args.data(), env.data(), stdin_path, out_path, err_path, open_files);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) {
        ADD_FAILURE() << "could not run " << program;
        return result;
    }
    // A death by signal is reported as 128 plus the signal, as a shell reports it: SIGPIPE (13)
    // gives 141.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    // Each run's output files and directory are removed, so repeated runs leave nothing in /tmp.
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return result;
}
