// quayd-jobs: lists the jobs waiting in quayd's spool, or cancels one.
// Exit status 0 on success, 1 on failure, 2 for a command line it does not
// take (usage on standard error).
#include <cstdio>
#include <ctime>

#include "netprint/common/constants.h"
#include "netprint/jobs/jobs_args.h"
#include "netprint/jobs/spool_account.h"
#include "netprint/jobs/waiting_jobs.h"

int main(int argc, char *argv[]) {
    JobsArgs args;
    if (jobs_parse_args(argc, argv, &args) != 0) {
        std::fputs(kJobsUsage, stderr);
        return netprint::kJobsUsageError;
    }
    if (args.action == JobsAction::kHelp) {
        std::fputs(kJobsUsage, stdout);
        return 0;
    }
    if (spool_take_owner() != 0) return netprint::kJobsFailure;
    int result;
    if (args.action == JobsAction::kCancel) {
        result = jobs_cancel(args.printer, args.document);
    } else if (args.action == JobsAction::kCancelAll) {
        result = jobs_cancel_all(args.printer, stdout);
    } else {
        result = jobs_list(args.printer, std::time(nullptr), stdout);
    }
    if (std::fflush(stdout) != 0) result = -1;
    return result == 0 ? 0 : netprint::kJobsFailure;
}
