// Helpers for the filter's tests: files, fixture PPDs and a harness that
// runs the real pstozorvaneopvp program as the scheduler does.
#ifndef TESTS_FILTER_FILTER_TEST_UTIL_H
#define TESTS_FILTER_FILTER_TEST_UTIL_H

#include <string>
#include <utility>
#include <vector>

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// A new directory under /tmp (private to the test's sandbox).
std::string make_temp_dir();

// The fixture PPD's text, with every line that begins with one of drop
// removed and the lines in add appended.
std::string fixture_ppd(const std::vector<std::string> &drop = {}, const std::vector<std::string> &add = {});

// Writes fixture_ppd(drop, add) into dir and returns its path.
std::string write_fixture_ppd(const std::string &dir, const std::vector<std::string> &drop = {},
                              const std::vector<std::string> &add = {});

// Names of /tmp entries that look like the filter's spool files.
std::vector<std::string> spool_files_left();

struct RunResult {
    int exit_status = -1;  // exit status, or 128 + signal number
    std::string out;       // the program's standard output
    std::string err;       // its standard error
};

// Runs the filter with argv (argument 0 included), the given environment
// (nothing else inherited, no descriptor beyond 2) and the file stdin_path
// as standard input; with open_files above 0 the filter may hold at most
// that many descriptors.
RunResult run_filter(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                     const std::string &stdin_path = "/dev/null", int open_files = 0);

// In a forked child: makes the files stdin_path, out_path and err_path its
// standard descriptors, closes every other, limits it to open_files
// descriptors when above 0, and executes the filter with args and env.
// Ends the child with 125 when the files cannot be set up, 126 when the
// filter cannot be executed.
[[noreturn]] void exec_filter(char *const args[], char *const env[], const std::string &stdin_path,
                              const std::string &out_path, const std::string &err_path, int open_files = 0);

// Path of the built filter program and of the stand-in gs directory.
std::string filter_program();
std::string stub_dir();

#endif
