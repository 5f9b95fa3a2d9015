/*
 * Lists the spool root's entries that are directories, sorted by name, reading the root through
 * the descriptor that spool_open_root opened and checked, without creating the root.
 */
#include "netprint/common/spool_printers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netprint/common/fd.h"
#include "netprint/common/spool.h"

int spool_printers(std::vector<std::string> *names, const char **cause) {
    names->clear();
    *cause = nullptr;
    netprint::Fd root;
    int opened = spool_open_root(false, &root, cause);
    if (opened == 0) return 0;
    if (opened < 0) return -1;
    DIR *d = fdopendir(root.get());
    if (!d) {
        *cause = std::strerror(errno);
        return -1;
    }
    // The DIR now owns the descriptor and closedir closes it, so root gives it up.
    root.release();
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW leaves out links to directories.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            names->emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return 0;
}
