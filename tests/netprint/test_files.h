// File helpers shared by the network print tests.
#pragma once

#include <string>
#include <vector>

namespace nptest {

// Writes `contents` to `path`, replacing it. false on failure.
bool write_file(const std::string &path, const std::string &contents);

// The file's contents, or an empty string when it cannot be read.
std::string read_file(const std::string &path);

bool exists(const std::string &path);

// The lines of a file, line feeds removed.
std::vector<std::string> read_lines(const std::string &path);

// Names in `dir` other than "." and "..", sorted.
std::vector<std::string> list_dir(const std::string &dir);

}  // namespace nptest
