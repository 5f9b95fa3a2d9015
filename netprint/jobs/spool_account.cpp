#include "netprint/jobs/spool_account.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/trusted_path.h"

namespace {

void report(const std::string &root, const char *what) {
    std::fprintf(stderr, "%s: %s: %s\n", netprint::kJobsProgram, root.c_str(), what);
}

// Drops root for good: a later setuid(0) must fail.
int become(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return -1;
    if (getgid() != gid || getegid() != gid || getuid() != uid || geteuid() != uid || setuid(0) == 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// An administrator's link at the spool root, followed as quayd follows it
// (trusted_open, trusting root and the account that owns where it leads):
// *st becomes the fstat of the directory it leads to. 0, or -1 reported.
int linked_root(const std::string &root, struct stat *st) {
    struct stat target;
    std::string cause;
    if (stat(root.c_str(), &target) != 0) {
        report(root, std::strerror(errno));
        return -1;
    }
    netprint::Fd dir(trusted_open(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY, target.st_uid, &cause));
    if (dir.get() < 0 || fstat(dir.get(), st) != 0) {
        report(root, ("a symbolic link that is not followed: " + cause).c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int spool_take_owner() {
    // Without the trailing slash, so that lstat does not follow a link.
    std::string root = netprint::kSpoolRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat named;
    if (lstat(root.c_str(), &named) != 0) {
        if (errno == ENOENT) return 0;
        report(root, std::strerror(errno));
        return -1;
    }
    const bool linked = S_ISLNK(named.st_mode);
    if (linked && linked_root(root, &named) != 0) return -1;
    if (!S_ISDIR(named.st_mode)) {
        report(root, "not a directory");
        return -1;
    }
    uid_t self = geteuid();
    std::string cause;
    if (self != 0 && named.st_uid != self) {
        std::fprintf(stderr,
                     "%s: %s: Permission denied: the spool belongs to uid %u; run %s as that account or as "
                     "root\n",
                     netprint::kJobsProgram, root.c_str(), static_cast<unsigned>(named.st_uid),
                     netprint::kJobsProgram);
        return -1;
    }
    if (named.st_uid == self) return 0;
    // Root: what is switched to is the owner of the directory itself, not
    // of whatever the name may have been changed to point at meanwhile.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    netprint::Fd dir(linked ? trusted_open(AT_FDCWD, root.c_str(), kFlags, named.st_uid, &cause)
                            : open(root.c_str(), kFlags));
    struct stat held;
    if (dir.get() < 0 || fstat(dir.get(), &held) != 0) {
        report(root, dir.get() < 0 && !cause.empty() ? cause.c_str() : std::strerror(errno));
        return -1;
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_uid != named.st_uid) {
        report(root, "changed while it was checked");
        return -1;
    }
    if (become(held.st_uid, held.st_gid) != 0) {
        std::fprintf(stderr, "%s: cannot switch to uid %u, gid %u, the owner of %s: %s\n",
                     netprint::kJobsProgram, static_cast<unsigned>(held.st_uid),
                     static_cast<unsigned>(held.st_gid), root.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}
