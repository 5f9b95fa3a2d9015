/*
 * Turns quayd-jobs's argv into a JobsArgs in two passes. The loop sorts each argument into either
 * an option that sets the action or an operand kept in order. The switch then checks the operand
 * count that the chosen action needs and points printer and document into argv.
 */
#include "netprint/jobs/jobs_args.h"

#include <cstring>
#include <vector>

const char kJobsUsage[] =
    "Usage: quayd-jobs [PRINTER]\n"
    "       quayd-jobs --cancel PRINTER DOCUMENT\n"
    "       quayd-jobs --cancel-all PRINTER\n"
    "       quayd-jobs --help\n";

int jobs_parse_args(int argc, char *const argv[], JobsArgs *args) {
    *args = JobsArgs{};
    std::vector<const char *> operands;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // A lone "-", and anything after "--", counts as an operand.
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            operands.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (std::strcmp(arg, "--cancel") == 0 && args->action == JobsAction::kList) {
            args->action = JobsAction::kCancel;
        } else if (std::strcmp(arg, "--cancel-all") == 0 && args->action == JobsAction::kList) {
            args->action = JobsAction::kCancelAll;
        } else if (std::strcmp(arg, "--help") == 0 && argc == 2) {
            args->action = JobsAction::kHelp;
        } else {
            return -1;
        }
    }
    switch (args->action) {
        case JobsAction::kHelp:
            return 0;
        case JobsAction::kList:
            if (operands.size() > 1) return -1;
            if (!operands.empty()) args->printer = operands[0];
            return 0;
        case JobsAction::kCancelAll:
            if (operands.size() != 1) return -1;
            args->printer = operands[0];
            return 0;
        case JobsAction::kCancel:
            if (operands.size() != 2) return -1;
            args->printer = operands[0];
            args->document = operands[1];
            return 0;
    }
    return -1;
}
