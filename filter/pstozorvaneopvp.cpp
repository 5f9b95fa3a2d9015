// pstozorvaneopvp: CUPS filter that renders a PostScript job to printer
// data through Ghostscript.
//
// Usage (as the scheduler runs it): job-id user title copies options [file]
// Environment: PPD, the printer's PPD file.
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "filter/constants.h"
#include "filter/render_command.h"
#include "filter/render_pipeline.h"
#include "filter/spool.h"

using namespace filter;

int main(int argc, char *argv[]) {
    setvbuf(stderr, nullptr, _IONBF, 0);
    fputs(kMsgStart, stderr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);

    if (argc != kArgCountStdin && argc != kArgCountFile) {
        fputs(kMsgArgCount, stderr);
        return 1;
    }
    cups_option_t *options = nullptr;
    int num_options = cupsParseOptions(argv[kArgOptions], 0, &options);
    if (num_options < 0) {
        perror(kMsgBadOption);
        return 1;
    }
    int input = 0;
    if (argc == kArgCountFile) {
        input = open(argv[kArgFile], O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            perror(kMsgOpenFile);
            cupsFreeOptions(num_options, options);
            return 1;
        }
    }

    char spool_path[kSpoolPathSize];
    PageCount pages;
    ParamList captured = spool_input(input, spool_path, sizeof spool_path, &pages);
    if (input < 0) {
        perror(kMsgOpenData);
        cupsFreeOptions(num_options, options);
        return 1;
    }
    fprintf(stderr, kMsgSpooled, input);

    char command[kCommandSize];
    int status;
    if (build_render_command(options, num_options, captured, command, sizeof command) < 0) {
        int saved_errno = errno;
        param_list_free(captured);
        close(input);
        errno = saved_errno;
        perror(kMsgCommand);
        status = 1;
    } else {
        status = render_spooled_job(input, captured, command, pages);
    }
    cupsFreeOptions(num_options, options);
    if (status < 0) {
        // The renderer stopped reading the job but succeeded: end as the
        // broken pipe ends a filter that writes into it.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    return status;
}
