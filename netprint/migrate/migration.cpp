#include "netprint/migrate/migration.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/log.h"
#include "netprint/migrate/dir_names.h"
#include "netprint/migrate/left_out.h"
#include "netprint/migrate/old_spool.h"
#include "netprint/migrate/tree_removal.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Where the spool root lies, its name there, and the aside directory's name
// beside it.
struct Places {
    std::string parent, root, aside;
};

Places places() {
    std::string root = netprint::kSpoolRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::size_t slash = root.rfind('/');
    std::string aside = netprint::kSpoolAside;
    return {slash == 0 ? "/" : root.substr(0, slash), root.substr(slash + 1),
            aside.substr(aside.rfind('/') + 1)};
}

// Opens (making it when missing) the aside directory in `parent`: root's,
// 0700. 0, or -1.
int open_aside(int parent, const std::string &name, netprint::Fd *aside) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    aside->reset(openat(parent, name.c_str(), kDirFlags));
    struct stat st;
    if (aside->get() < 0 || fstat(aside->get(), &st) != 0) return -1;
    if (st.st_uid != 0) {
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & 07777) != 0700 && fchmod(aside->get(), 0700) != 0) return -1;
    return fsync(parent);
}

// Moves an old spool root from `parent` into the aside directory, as
// kSpoolAsideEntry and the first free number. 1 when moved, 0 when there is
// nothing to move (no root, or the account's already), -1 on failure.
int move_aside(int parent, const Places &at, int aside, uid_t account) {
    netprint::Fd old(openat(parent, at.root.c_str(), kDirFlags));
    struct stat st;
    if (old.get() < 0) {
        if (errno == ENOENT) return 0;
        log_message(LOG_ERR, "%s/%s: not moved aside: %s", at.parent.c_str(), at.root.c_str(),
                    errno == ELOOP || errno == ENOTDIR ? "not a directory" : std::strerror(errno));
        return -1;
    }
    if (fstat(old.get(), &st) != 0) return -1;
    if (st.st_uid == account) return 0;
    for (long n = 0;; ++n) {
        std::string name = netprint::kSpoolAsideEntry + std::to_string(n);
        if (renameat2(parent, at.root.c_str(), aside, name.c_str(), RENAME_NOREPLACE) == 0) {
            log_message(LOG_INFO, "moved the spool of an earlier version to %s/%s", netprint::kSpoolAside,
                        name.c_str());
            break;
        }
        if (errno != EEXIST) {
            log_message(LOG_ERR, "cannot move %s/%s aside: %s", at.parent.c_str(), at.root.c_str(),
                        std::strerror(errno));
            return -1;
        }
    }
    // Whatever others still do inside, nobody new comes in by a path.
    if (fchown(old.get(), 0, 0) != 0 || fchmod(old.get(), 0700) != 0) return -1;
    return fsync(parent) == 0 && fsync(aside) == 0 ? 1 : -1;
}

// Makes the fresh spool root in `parent`: the account's, 0700. 0, or -1.
int make_root(int parent, const Places &at, const SpoolAccount &account) {
    bool made = mkdirat(parent, at.root.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return -1;
    netprint::Fd root(openat(parent, at.root.c_str(), kDirFlags));
    struct stat st;
    if (root.get() < 0 || fstat(root.get(), &st) != 0) return -1;
    // Only what this run made (root's), or the account's own, is given the account.
    if (st.st_uid != account.uid && (!made || st.st_uid != 0)) {
        errno = EPERM;
        return -1;
    }
    if (fchown(root.get(), account.uid, account.gid) != 0 ||
        fchmod(root.get(), netprint::kSpoolDirMode) != 0) {
        return -1;
    }
    return fsync(root.get()) == 0 && fsync(parent) == 0 ? 0 : -1;
}

// Takes the jobs of every old spool in the aside directory and removes it;
// a spool with a job that could not be copied (no room) is kept, for the
// package's next configuration to try again. 0, or -1 when something was
// kept or could not be removed.
int drain(int aside, const SpoolAccount &account, ImportResult *imported, LeftOut *left,
          RemovalResult *removal) {
    CopiedDocuments copied;
    int result = 0;
    for (const std::string &name : dir_names(aside)) {
        netprint::Fd old(openat(aside, name.c_str(), kDirFlags));
        if (old.get() < 0) {
            // Nothing but whole spools is put here.
            if (unlinkat(aside, name.c_str(), 0) != 0) result = -1;
            continue;
        }
        ImportResult one;
        old_spool_import(old.get(), account, &copied, left, &one);
        imported->copied += one.copied;
        imported->failed += one.failed;
        if (one.failed > 0) {
            log_message(LOG_WARNING,
                        "kept %s/%s: %ld waiting job%s could not be copied; configuring the package "
                        "again tries once more",
                        netprint::kSpoolAside, name.c_str(), one.failed, one.failed == 1 ? "" : "s");
            result = -1;
            continue;
        }
        if (tree_remove_below(old.get(), removal) != 0 || unlinkat(aside, name.c_str(), AT_REMOVEDIR) != 0) {
            if (removal->why == nullptr) {
                removal->first_left = name;
                removal->why = std::strerror(errno);
            }
            result = -1;
        }
    }
    return fsync(aside) == 0 ? result : -1;
}

}  // namespace

int migrate_spool(const char *account_name) {
    const passwd *pw = getpwnam(account_name);
    if (pw == nullptr) {
        log_message(LOG_ERR, "no account %s", account_name);
        return -1;
    }
    SpoolAccount account{pw->pw_uid, pw->pw_gid};
    if (geteuid() != 0 || setgroups(0, nullptr) != 0) {
        log_message(LOG_ERR, "must run as root: %s", std::strerror(EPERM));
        return -1;
    }
    umask(077);
    const Places at = places();
    netprint::Fd parent(open(at.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    netprint::Fd aside;
    if (parent.get() < 0 || open_aside(parent.get(), at.aside, &aside) != 0) {
        log_message(LOG_ERR, "%s: %s", netprint::kSpoolAside, std::strerror(errno));
        return -1;
    }
    int result = 0;
    if (move_aside(parent.get(), at, aside.get(), account.uid) < 0) result = -1;
    if (make_root(parent.get(), at, account) != 0) {
        log_message(LOG_ERR, "cannot make the new spool root %s/%s: %s", at.parent.c_str(), at.root.c_str(),
                    std::strerror(errno));
        // Jobs are not copied into a spool that is not the account's.
        return -1;
    }
    ImportResult imported;
    LeftOut left;
    RemovalResult removal;
    int drained = drain(aside.get(), account, &imported, &left, &removal);
    log_message(LOG_INFO, "took over %ld waiting job%s", imported.copied, imported.copied == 1 ? "" : "s");
    if (left.count > 0) {
        // The line's text, with room for the program's name and the words before it.
        std::string text = left_out_text(left, netprint::kLogLineSize - 96);
        log_message(LOG_WARNING, "left out of the new spool: %s", text.c_str());
    }
    if (drained == 0 && unlinkat(parent.get(), at.aside.c_str(), AT_REMOVEDIR) == 0 &&
        fsync(parent.get()) == 0) {
        return result;
    }
    if (removal.why != nullptr || drained == 0) {
        log_message(LOG_WARNING, "could not remove all of %s (%s: %s); purging the package removes it",
                    netprint::kSpoolAside, left_out_quoted(removal.first_left).c_str(),
                    removal.why != nullptr ? removal.why : std::strerror(errno));
    }
    return -1;
}
