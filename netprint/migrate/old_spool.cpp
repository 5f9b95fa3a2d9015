#include "netprint/migrate/old_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "netprint/migrate/dir_names.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The owner of everything the earlier version made: its quayd ran as root.
constexpr uid_t kOldOwner = 0;

// Acts as the account (effective ids) until destroyed; root's saved ids
// bring root back. Files made meanwhile are the account's.
class AsAccount {
public:
    explicit AsAccount(const SpoolAccount &account)
        : ok_(setegid(account.gid) == 0 && seteuid(account.uid) == 0) {}
    ~AsAccount() {
        // Root is needed for every step after; without it nothing further is safe to try.
        if (seteuid(0) != 0 || setegid(0) != 0) _exit(netprint::kMigrateFailure);
    }
    AsAccount(const AsAccount &) = delete;
    AsAccount &operator=(const AsAccount &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// What an entry is, as the log names it, when it is not a document or
// directory of root's with one name; `in_printer`: an entry of a printer
// directory (else of the spool root).
std::string what_it_is(const struct stat &st, bool in_printer) {
    char text[64];
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    const char *kind = S_ISDIR(st.st_mode) ? "a directory" : "a file";
    if (st.st_uid != kOldOwner) {
        std::snprintf(text, sizeof text, "%s of uid %u", kind, static_cast<unsigned>(st.st_uid));
        return text;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        std::snprintf(text, sizeof text, "a file with %lu names", static_cast<unsigned long>(st.st_nlink));
        return text;
    }
    if (S_ISDIR(st.st_mode)) return "a directory";
    return in_printer ? "not listed" : "not a printer directory";
}

std::string what_is_at(int dir, const char *name, bool in_printer) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
    return what_it_is(st, in_printer);
}

// Copies what `doc` holds into a new document of `printer` and lists it, as
// the account. 0, or -1 with *why set.
int copy_in(const char *printer, int doc, const SpoolAccount &account, SpoolDir *fresh, std::string *why) {
    AsAccount as(account);
    if (!as.ok()) {
        *why = std::string("cannot act as the service's account: ") + std::strerror(errno);
        return -1;
    }
    if (fresh->fd.get() < 0 && spool_open(printer, fresh, true) != 0) {
        *why = std::string("the new spool refused its directory: ") + std::strerror(errno);
        return -1;
    }
    // The copy must leave the reserve that every spooled job leaves.
    struct stat st;
    if (fstat(doc, &st) != 0 || !spool_has_room(*fresh, static_cast<unsigned long long>(st.st_size))) {
        *why = "no room for its copy";
        return -1;
    }
    const char *made = nullptr;
    netprint::Fd out(spool_create_document(*fresh, &made));
    if (out.get() < 0) {
        *why = std::string("cannot make its copy: ") + std::strerror(errno);
        return -1;
    }
    std::string path = made;
    char block[netprint::kIntakeBlockSize];
    ssize_t n;
    while ((n = netprint::read_some(doc, block, sizeof block)) > 0) {
        if (netprint::write_all(out.get(), block, static_cast<std::size_t>(n)) != 0) break;
    }
    bool full = false;
    if (n != 0 || spool_sync_document(*fresh, out.get()) != 0 ||
        joblist_append(*fresh, path.c_str(), &full) != 0) {
        *why = full ? "the new job list is full" : std::string("cannot copy it: ") + std::strerror(errno);
        spool_discard_document(*fresh, path.c_str());
        return -1;
    }
    return 0;
}

bool is_old_owned_single(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == kOldOwner && st.st_nlink == 1;
}

// The companions of the list that the earlier version made beside it: left
// out silently when they are what it made.
bool is_list_companion(const std::string &name) {
    std::string list = netprint::kJobListName;
    return name == list + netprint::kJobListLockSuffix || name == list + netprint::kJobListTempSuffix;
}

void import_printer(int old_root, const std::string &printer, const SpoolAccount &account,
                    CopiedDocuments *copied, LeftOut *left, ImportResult *result) {
    SpoolDir old;
    int len = std::snprintf(old.path, sizeof old.path, "%s%s", netprint::kSpoolRoot, printer.c_str());
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof old.path) {
        left_out_add(left, printer, "a name too long for a printer");
        return;
    }
    old.fd.reset(openat(old_root, printer.c_str(), kDirFlags));
    struct stat st, root_st;
    if (old.fd.get() < 0) {
        left_out_add(left, printer, what_is_at(old_root, printer.c_str(), false));
        return;
    }
    if (fstat(old.fd.get(), &st) != 0 || fstat(old_root, &root_st) != 0) {
        left_out_add(left, printer, std::strerror(errno));
        return;
    }
    if (st.st_dev != root_st.st_dev) {
        left_out_add(left, printer, "on another file system");
        return;
    }
    if (st.st_uid != kOldOwner) {
        left_out_add(left, printer, what_it_is(st, false));
        return;
    }

    std::vector<WaitingJob> jobs;
    const char *cause = nullptr;
    std::string list_name = printer + "/" + netprint::kJobListName;
    if (joblist_read(old, &jobs, &cause) < 0) left_out_add(left, list_name, cause);
    std::set<std::string> done;  // names copied or already named
    SpoolDir fresh;
    long unfit_lines = 0;
    for (const WaitingJob &job : jobs) {
        std::string name = job.is_document ? job.path.substr(std::strlen(old.path) + 1) : "";
        // A line naming a document already taken (its old copy is gone): printed once.
        if (done.count(name) != 0) continue;
        netprint::Fd doc;
        if (spool_open_document_in(old, job.path.c_str(), &doc) != 1 || fstat(doc.get(), &st) != 0) {
            ++unfit_lines;
            continue;
        }
        // Named again by a later line (or under another name): printed once.
        if (!copied->insert({st.st_dev, st.st_ino}).second) continue;
        std::string why;
        if (copy_in(printer.c_str(), doc.get(), account, &fresh, &why) != 0) {
            left_out_add(left, printer + "/" + name, why);
            ++result->failed;
            done.insert(name);
            continue;
        }
        ++result->copied;
        done.insert(name);
        // Whatever is at the name now goes: it lies in the moved-aside tree.
        unlinkat(old.fd.get(), name.c_str(), 0);
    }
    if (unfit_lines > 0) {
        std::string why = std::to_string(unfit_lines) + (unfit_lines == 1 ? " line names" : " lines name") +
                          " no document of root's with one name here";
        left_out_add(left, list_name, why);
    }
    for (const std::string &name : dir_names(old.fd.get())) {
        if (done.count(name) != 0 || name == netprint::kJobListName) continue;
        if (fstatat(old.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_list_companion(name) &&
            is_old_owned_single(st)) {
            continue;
        }
        left_out_add(left, printer + "/" + name, what_is_at(old.fd.get(), name.c_str(), true));
    }
}

}  // namespace

void old_spool_import(int old_root, const SpoolAccount &account, CopiedDocuments *copied, LeftOut *left,
                      ImportResult *result) {
    for (const std::string &printer : dir_names(old_root)) {
        import_printer(old_root, printer, account, copied, left, result);
    }
}
