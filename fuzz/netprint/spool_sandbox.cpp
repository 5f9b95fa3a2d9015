/*
 * Keeps targets inside the sandbox through an environment check, and resets the spool between runs
 * by deleting everything below the fallback directory and then making the spool root again.
 */
#include "fuzz/netprint/spool_sandbox.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netprint/common/constants.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *where) {
    // Level 0 is the walked directory itself, which stays; FTW_DEPTH visits children first, so
    // each directory is already empty when removed.
    if (where->level > 0) remove(path);
    return 0;
}

}  // namespace

void require_sandbox() {
    const char *sandbox = getenv("SUITE_SANDBOX");
    if (sandbox == nullptr || strcmp(sandbox, "1") != 0) {
        fprintf(stderr, "run this target inside tests/sandbox\n");
        abort();
    }
}

void clear_spool() {
    nftw(netprint::kSpoolFallback, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(netprint::kSpoolRoot, netprint::kSpoolDirMode);
}
