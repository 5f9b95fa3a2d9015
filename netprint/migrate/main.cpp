// quayd-migrate-spool ACCOUNT: run by the package's postinst after an
// upgrade from a version whose quayd ran as root; takes that spool's
// waiting jobs over for ACCOUNT (see migration.h). Exit status 0 on
// success, 1 when a step failed (said on standard error), 2 for a command
// line it does not take.
#include <cstdio>

#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/migrate/migration.h"

int main(int argc, char *argv[]) {
    log_set_program(netprint::kMigrateProgram);
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: %s ACCOUNT\n", netprint::kMigrateProgram);
        return netprint::kMigrateUsageError;
    }
    return migrate_spool(argv[1]) == 0 ? 0 : netprint::kMigrateFailure;
}
