// quayd-jobs's command line:
//   quayd-jobs [--] [PRINTER]                 list waiting jobs
//   quayd-jobs --cancel [--] PRINTER DOCUMENT cancel one
//   quayd-jobs --cancel-all [--] PRINTER      cancel all of a printer
//   quayd-jobs --help                         usage on standard output
#pragma once

enum class JobsAction { kList, kCancel, kCancelAll, kHelp };

struct JobsArgs {
    JobsAction action = JobsAction::kList;
    const char *printer = nullptr;  // nullptr: every configured printer (list only)
    const char *document = nullptr;
};

// The usage text, one line per form, each ending in a line feed.
extern const char kJobsUsage[];

// Reads argv[1..argc-1] into *args. 0, or -1 when the command line takes
// none of the forms above (*args is then unspecified).
int jobs_parse_args(int argc, char *const argv[], JobsArgs *args);
