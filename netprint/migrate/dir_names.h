// The names in a held directory, read through a description of their own.
#pragma once

#include <string>
#include <vector>

// Names in the directory `dir` other than "." and "..", sorted, so that
// what is done with them and logged reads the same on every run. Empty when
// it cannot be read.
std::vector<std::string> dir_names(int dir);
