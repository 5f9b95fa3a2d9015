/*
 * Finds helper programs in two ways: helper_installed_path only formats a path under the helper
 * directory, while helper_open_local walks "./NAME" with trusted_open and then checks the file
 * itself.
 */
#include "netprint/daemon/helper_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netprint/common/fd.h"
#include "netprint/common/trusted_path.h"
#include "netprint/daemon/helper_dir.h"

int helper_installed_path(const char *name, char *out, std::size_t size) {
    int len = std::snprintf(out, size, "%s/%s", netprint::kHelperDir, name);
    // snprintf returns the length it wanted, so a result of size or more means the path was cut:
    // 20 characters into a size of 16 gives -1.
    return len >= 0 && static_cast<std::size_t>(len) < size ? 0 : -1;
}

int helper_open_local(const char *name, std::string *cause) {
    std::string why;
    // O_PATH is enough for fexecve; the effective uid is the one account trusted besides root.
    netprint::Fd fd(trusted_open(AT_FDCWD, name, O_PATH, geteuid(), &why));
    if (fd.get() < 0) {
        // Nothing there is no matter of trust: said as the exec would say it.
        *cause = errno == ENOENT ? std::strerror(ENOENT) : "not started from the working directory: " + why;
        return -1;
    }
    struct stat st;
    // trusted_open leaves the last component unchecked, so the file gets the same owner and write
    // rule here and must be a regular file.
    const char *fault = fstat(fd.get(), &st) != 0 ? std::strerror(errno)
                        : !S_ISREG(st.st_mode)    ? "not a regular file"
                                                  : trusted_fault(st, geteuid());
    if (fault != nullptr) {
        *cause = std::string("not started from the working directory: ./") + name + ": " + fault;
        return -1;
    }
    return fd.release();
}
