// Runs a program to its end with its standard output and error captured, as
// an administrator runs a command.
#pragma once

#include <string>
#include <vector>

namespace nptest {

struct ProgramRun {
    int status = -1;  // exit status; -1 when killed or not run
    std::string out, err;
};

// Runs argv[0] (a path) with `argv`; killed when its output stays open
// longer than kReplyWaitMs.
ProgramRun run_program(std::vector<std::string> argv);

}  // namespace nptest
