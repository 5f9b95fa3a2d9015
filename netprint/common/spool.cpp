#include "netprint/common/spool.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "netprint/common/trusted_path.h"

using netprint::kPathSize;

namespace {

char g_dir[kPathSize];
char g_document[kPathSize];
char g_cause[kPathSize];

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Joins the parts into out (capacity kPathSize). false when they do not fit.
bool join(char *out, const char *a, const char *b, const char *c = "") {
    std::size_t n = 0;
    for (const char *part : {a, b, c}) {
        std::size_t len = std::strlen(part);
        if (len >= kPathSize - n) return false;
        std::memcpy(out + n, part, len);
        n += len;
    }
    out[n] = '\0';
    return true;
}

// Longest name built inside a printer's directory, so a usable directory
// leaves room for every path of its job list.
std::size_t longest_inner_name() {
    std::size_t list = 1 + std::strlen(netprint::kJobListName);
    std::size_t temp = list + std::strlen(netprint::kJobListTempSuffix);
    std::size_t lock = list + std::strlen(netprint::kJobListLockSuffix);
    std::size_t doc = std::strlen(netprint::kDocumentPattern);
    std::size_t longest = temp > lock ? temp : lock;
    return longest > doc ? longest : doc;
}

// The spool root's path without its final slash, so that O_NOFOLLOW sees a
// symbolic link there instead of what it points to.
void root_path(char *out) {
    join(out, netprint::kSpoolRoot, "");
    std::size_t len = std::strlen(out);
    if (len > 1 && out[len - 1] == '/') out[len - 1] = '\0';
}

// Narrows the directory `fd` (whose fstat is *st) to 0700 when it is this
// account's and group or others can write it: such a spool was left by an
// earlier install, and only its own account may repair it. True when it
// was narrowed; *st is then read again.
bool narrow(int fd, struct stat *st) {
    if (!S_ISDIR(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return false;
    }
    return fchmod(fd, netprint::kSpoolDirMode) == 0 && fstat(fd, st) == 0;
}

// Checks the directory just opened into *fd (or the failure of that open)
// as open_checked describes.
int check_opened(int at, const char *name, netprint::Fd *fd, const char **cause, bool *narrowed) {
    const char *why = nullptr;
    if (narrowed != nullptr) *narrowed = false;
    if (fd->get() < 0) {
        int err = errno;
        why = std::strerror(err);
        struct stat st;
        bool named = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (err == ELOOP || err == ENOTDIR) {
            // A link in the last place reads as either, depending on the flags.
            why = named && S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory";
        } else if (err == EACCES && named && spool_dir_fault(st) != nullptr) {
            // Another account's directory that this one cannot even open.
            why = spool_dir_fault(st);
        }
        errno = err;
    } else {
        struct stat st;
        if (fstat(fd->get(), &st) != 0) {
            why = std::strerror(errno);
        } else {
            if (narrowed != nullptr) *narrowed = narrow(fd->get(), &st);
            why = spool_dir_fault(st);
        }
        if (why != nullptr) {
            fd->reset();
            errno = EPERM;
        }
    }
    if (cause != nullptr) *cause = why;
    return why == nullptr ? 0 : -1;
}

// Opens `name` under `at` as a directory and checks it. 0, or -1 with
// errno from the open (ENOENT, ELOOP, ENOTDIR: nothing or not a directory)
// or EPERM when the directory is unfit; *cause then says why. With
// `narrowed`, a directory of this account that group or others can write
// is narrowed to 0700 through its descriptor first, and *narrowed says
// whether it was.
int open_checked(int at, const char *name, netprint::Fd *fd, const char **cause = nullptr,
                 bool *narrowed = nullptr) {
    fd->reset(openat(at, name, kDirFlags));
    return check_opened(at, name, fd, cause, narrowed);
}

// The spool root when it is a symbolic link: followed only through places
// that root and this account alone can change, then checked as a root that
// is no link, but never narrowed: where an administrator's link leads is
// not ours to change. 0, or -1 with *cause (module-owned text) and errno
// EPERM.
int open_linked_root(const char *root, netprint::Fd *fd, const char **cause) {
    std::string why;
    fd->reset(trusted_open(AT_FDCWD, root, kDirFlags, geteuid(), &why));
    if (fd->get() < 0) {
        std::snprintf(g_cause, sizeof g_cause, "a symbolic link that is not followed: %s", why.c_str());
        *cause = g_cause;
        errno = EPERM;
        return -1;
    }
    if (check_opened(AT_FDCWD, root, fd, cause, nullptr) != 0) {
        std::snprintf(g_cause, sizeof g_cause, "a symbolic link to a directory %s", *cause);
        *cause = g_cause;
        return -1;
    }
    return 0;
}

bool single_component(const char *name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

int open_fallback(SpoolDir *dir) {
    if (open_checked(AT_FDCWD, netprint::kSpoolFallback, &dir->fd) != 0) return -1;
    join(dir->path, netprint::kSpoolFallback, "");
    return 0;
}

// The name of `path` inside `dir`, or nullptr when it is not a document
// path of that directory.
const char *document_name(const char *dir, const char *path) {
    std::size_t dir_len = std::strlen(dir);
    if (std::strncmp(path, dir, dir_len) != 0 || path[dir_len] != '/') return nullptr;
    const char *name = path + dir_len + 1;
    std::size_t name_len = std::strlen(netprint::kDocumentPattern) - 1;
    if (std::strlen(name) != name_len) return nullptr;
    for (std::size_t i = 0; i < name_len; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return nullptr;
    }
    return name;
}

}  // namespace

const char *spool_dir_fault(const struct stat &st) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != geteuid()) return "not owned by the account quayd runs as";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return nullptr;
}

int spool_open_root(bool create, netprint::Fd *fd, const char **cause, bool *narrowed) {
    if (narrowed != nullptr) *narrowed = false;
    char root[kPathSize];
    root_path(root);
    if (open_checked(AT_FDCWD, root, fd, cause, narrowed) == 0) return 1;
    if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st;
        if (lstat(root, &st) == 0 && S_ISLNK(st.st_mode)) {
            return open_linked_root(root, fd, cause) == 0 ? 1 : -1;
        }
    }
    if (errno != ENOENT) return -1;
    if (!create) return 0;
    // The umask can only narrow 0700; the mode is never changed after.
    bool made = mkdir(root, netprint::kSpoolDirMode) == 0;
    if (!made && errno != EEXIST) {
        *cause = std::strerror(errno);
        return -1;
    }
    if (open_checked(AT_FDCWD, root, fd, cause) != 0) return -1;
    if (made) {
        // The new root's entry must outlast a power cut like the jobs in it.
        *std::strrchr(root, '/') = '\0';
        netprint::Fd parent(open(root[0] != '\0' ? root : "/", kDirFlags));
        if (parent.get() < 0 || fsync(parent.get()) != 0) {
            *cause = std::strerror(errno);
            fd->reset();
            return -1;
        }
    }
    return 1;
}

int spool_check_printer(int root, const char *printer, const char **cause, bool *narrowed) {
    *cause = nullptr;
    if (narrowed != nullptr) *narrowed = false;
    if (!single_component(printer)) {
        *cause = "not a name of one directory";
        return -1;
    }
    char path[kPathSize];
    bool fits =
        join(path, netprint::kSpoolRoot, printer) && std::strlen(path) + longest_inner_name() < kPathSize;
    netprint::Fd dir;
    if (fits && open_checked(root, printer, &dir, cause, narrowed) == 0) return 0;
    if (fits && errno == ENOENT) {
        // Made on first use.
        *cause = nullptr;
        return 0;
    }
    if (fits && errno != ELOOP && errno != ENOTDIR) return -1;
    // Taken by something that is no directory (or too long a name): the
    // printer's files go to the fallback directory, if that can be used.
    const char *taken = fits ? *cause : "too long a path";
    const char *why = nullptr;
    if (open_checked(AT_FDCWD, netprint::kSpoolFallback, &dir, &why) == 0) {
        *cause = nullptr;
        return 0;
    }
    std::snprintf(g_cause, sizeof g_cause, "%s, and the fallback %s is %s", taken, netprint::kSpoolFallback,
                  why);
    *cause = g_cause;
    return -1;
}

int spool_open(const char *printer, SpoolDir *dir, bool create) {
    dir->fd.reset();
    dir->path[0] = '\0';
    if (!single_component(printer)) return -1;
    if (!join(dir->path, netprint::kSpoolRoot, printer) ||
        std::strlen(dir->path) + longest_inner_name() >= kPathSize) {
        return open_fallback(dir);
    }
    netprint::Fd root;
    const char *cause = nullptr;
    int opened = spool_open_root(false, &root, &cause);
    if (opened == 0) return open_fallback(dir);
    if (opened < 0) return -1;
    if (open_checked(root.get(), printer, &dir->fd) == 0) return 0;
    if (errno == ENOENT && create) {
        if (mkdirat(root.get(), printer, netprint::kSpoolDirMode) == 0) {
            // The new entry must outlast a power cut with the documents in it.
            if (fsync(root.get()) != 0) return -1;
        } else if (errno != EEXIST) {
            // Another process that made it first has made it for us too.
            return -1;
        }
        if (open_checked(root.get(), printer, &dir->fd) == 0) return 0;
    }
    if (errno == ELOOP || errno == ENOTDIR) return open_fallback(dir);
    return -1;
}

const char *spool_dir(const char *printer) {
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return nullptr;
    join(g_dir, dir.path, "");
    return g_dir;
}

int spool_create_document(const SpoolDir &dir, const char **path) {
    *path = nullptr;
    if (!join(g_document, dir.path, netprint::kDocumentPattern)) return -1;
    char *name = g_document + std::strlen(dir.path) + 1;
    std::size_t name_len = std::strlen(name);
    constexpr std::size_t kChars = sizeof netprint::kDocumentChars - 1;
    for (int tries = 0; tries < netprint::kDocumentNameTries; ++tries) {
        unsigned char random[sizeof netprint::kDocumentPattern];
        if (getrandom(random, name_len, 0) != static_cast<ssize_t>(name_len)) return -1;
        for (std::size_t i = 0; i < name_len; ++i) name[i] = netprint::kDocumentChars[random[i] % kChars];
        int fd = openat(dir.fd.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        netprint::kSpoolFileMode);
        if (fd >= 0) {
            *path = g_document;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int spool_create_file(const char *printer, const char **path) {
    *path = nullptr;
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return -1;
    return spool_create_document(dir, path);
}

int spool_discard_document(const SpoolDir &dir, const char *path) {
    const char *name = document_name(dir.path, path);
    if (name == nullptr) return -1;
    return unlinkat(dir.fd.get(), name, 0);
}

bool spool_is_document_in(const SpoolDir &dir, const char *path) {
    return document_name(dir.path, path) != nullptr;
}

bool spool_is_document(const char *printer, const char *path) {
    SpoolDir dir;
    return spool_open(printer, &dir) == 0 && spool_is_document_in(dir, path);
}

bool spool_file_is_ours(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

int spool_open_document(const char *printer, const char *path, netprint::Fd *fd) {
    fd->reset();
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return -1;
    return spool_open_document_in(dir, path, fd);
}

int spool_open_document_in(const SpoolDir &dir, const char *path, netprint::Fd *fd) {
    fd->reset();
    const char *name = document_name(dir.path, path);
    if (name == nullptr) return 0;
    // Non-blocking so that a FIFO there cannot hold the open.
    netprint::Fd doc(openat(dir.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (doc.get() < 0) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? 0 : -1;
    if (!spool_file_is_ours(doc.get())) return 0;
    // Reads of a regular file ignore the flag; it is dropped all the same.
    fcntl(doc.get(), F_SETFL, 0);
    *fd = std::move(doc);
    return 1;
}

bool spool_has_room(const SpoolDir &dir, unsigned long long more) {
    struct statvfs fs;
    if (fstatvfs(dir.fd.get(), &fs) != 0) return false;
    unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    unsigned long long size = static_cast<unsigned long long>(fs.f_blocks) * unit;
    unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * unit;
    unsigned long long reserve = size / 100 * netprint::kSpoolReservePercent;
    if (reserve > netprint::kSpoolReserveBytes) reserve = netprint::kSpoolReserveBytes;
    return free >= reserve && free - reserve >= more;
}

int spool_sync_document(const SpoolDir &dir, int fd) {
    return fdatasync(fd) == 0 && fsync(dir.fd.get()) == 0 ? 0 : -1;
}

int spool_open_private(const SpoolDir &dir, const char *name, int flags, bool *created) {
    // Non-blocking so that a FIFO there cannot hold the open.
    constexpr int kExtra = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    netprint::Fd fd;
    bool made = false;
    for (int tries = 0; tries < 2 && fd.get() < 0; ++tries) {
        fd.reset(openat(dir.fd.get(), name, flags | kExtra));
        if (fd.get() >= 0 || errno != ENOENT) break;
        // Made exclusively, so that we know whether the entry is new.
        fd.reset(openat(dir.fd.get(), name, flags | kExtra | O_CREAT | O_EXCL, netprint::kSpoolFileMode));
        made = fd.get() >= 0;
        if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0 || !spool_file_is_ours(fd.get())) return -1;
    if ((flags & O_NONBLOCK) == 0) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (created != nullptr) *created = made;
    return fd.release();
}
