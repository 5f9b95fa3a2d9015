#include "netprint/common/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"

using netprint::kPathSize;

namespace {

char g_dir[kPathSize];
char g_document[kPathSize];
char g_first[netprint::kJobLineSize];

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

// The job list's path, and its lock and temporary copy, for one printer.
struct ListPaths {
    char dir[kPathSize];
    char list[kPathSize];
    char lock[kPathSize];
    char temp[kPathSize];
};

void list_paths(const char *printer, ListPaths *p) {
    // spool_dir only returns directories whose inner paths fit.
    join(p->dir, spool_dir(printer), "");
    join(p->list, p->dir, "/", netprint::kJobListName);
    join(p->lock, p->list, netprint::kJobListLockSuffix);
    join(p->temp, p->list, netprint::kJobListTempSuffix);
}

// Holds the exclusive lock of one job list until destroyed.
class ListLock {
public:
    explicit ListLock(const char *lock_path)
        : fd_(open(lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, netprint::kJobListMode)) {
        if (fd_.get() >= 0) {
            // Another account's consumer must be able to open it too.
            fchmod(fd_.get(), netprint::kJobListMode);
            int rc;
            do rc = flock(fd_.get(), LOCK_EX);
            while (rc != 0 && errno == EINTR);
            if (rc != 0) fd_.reset();
        }
    }
    bool held() const { return fd_.get() >= 0; }

private:
    netprint::Fd fd_;
};

FILE *open_stream(const char *path, int flags, const char *mode) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, netprint::kJobListMode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// Whether path names a document file that spool_create_file could have made
// in dir: the directory, a slash and a mkstemp suffix, nothing else. The
// world-writable list may hold any line, and a consumer that runs as root
// must not be made to delete files outside the printer's spool.
bool is_document_in(const char *dir, const char *path) {
    std::size_t dir_len = std::strlen(dir);
    if (std::strncmp(path, dir, dir_len) != 0 || path[dir_len] != '/') return false;
    const char *suffix = path + dir_len + 1;
    std::size_t suffix_len = std::strlen(netprint::kDocumentPattern) - 1;
    if (std::strlen(suffix) != suffix_len) return false;
    for (std::size_t i = 0; i < suffix_len; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(suffix[i]))) return false;
    }
    return true;
}

}  // namespace

const char *spool_dir(const char *printer) {
    if (!join(g_dir, netprint::kSpoolRoot, printer) ||
        std::strlen(g_dir) + longest_inner_name() >= kPathSize) {
        return netprint::kSpoolFallback;
    }
    struct stat st;
    if (lstat(g_dir, &st) != 0) {
        if (errno != ENOENT) return netprint::kSpoolFallback;
        if (mkdir(g_dir, netprint::kSpoolDirMode) == 0) {
            // The umask must not narrow the mode other accounts rely on.
            chmod(g_dir, netprint::kSpoolDirMode);
            return g_dir;
        }
        // Another process that made it first has made it for us too; only
        // what is there now must still be a directory.
        if (errno != EEXIST || lstat(g_dir, &st) != 0) return netprint::kSpoolFallback;
    }
    return S_ISDIR(st.st_mode) ? g_dir : netprint::kSpoolFallback;
}

int spool_create_file(const char *printer, const char **path) {
    *path = nullptr;
    if (!join(g_document, spool_dir(printer), netprint::kDocumentPattern)) return -1;
    int fd = mkstemp(g_document);
    if (fd < 0) return -1;
    *path = g_document;
    return fd;
}

bool spool_is_document(const char *printer, const char *path) {
    return is_document_in(spool_dir(printer), path);
}

int joblist_append(const char *printer, const char *path) {
    ListPaths p;
    list_paths(printer, &p);
    char line[kPathSize + 1];
    int n = std::snprintf(line, sizeof line, "%s\n", path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) return -1;
    ListLock lock(p.lock);
    if (!lock.held()) return -1;
    netprint::Fd fd(
        open(p.list, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, netprint::kJobListMode));
    if (fd.get() < 0) return -1;
    return netprint::write_all(fd.get(), line, static_cast<std::size_t>(n)) == 0 ? 0 : -1;
}

const char *joblist_first(const char *printer) {
    ListPaths p;
    list_paths(printer, &p);
    ListLock lock(p.lock);
    if (!lock.held()) return nullptr;
    FILE *f = open_stream(p.list, O_RDONLY, "r");
    if (!f) return nullptr;
    const char *result = nullptr;
    if (std::fgets(g_first, sizeof g_first, f)) {
        std::size_t len = std::strlen(g_first);
        while (len > 0 && std::iscntrl(static_cast<unsigned char>(g_first[len - 1]))) {
            g_first[--len] = '\0';
        }
        result = g_first;
    }
    std::fclose(f);
    return result;
}

namespace {

// Whether a list line is one that `path` removes: a line beginning with it.
// An empty path is how joblist_first reads a blank line (nothing but control
// characters); it names such lines only, never every line of the list.
bool line_matches(const char *line, const char *path, std::size_t plen) {
    if (plen > 0) return std::strncmp(line, path, plen) == 0;
    for (const char *c = line; *c != '\0'; ++c) {
        if (!std::iscntrl(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

}  // namespace

int joblist_remove(const char *printer, const char *path) {
    ListPaths p;
    list_paths(printer, &p);
    ListLock lock(p.lock);
    if (!lock.held()) return -1;
    // On failure a copy left behind (or a link planted there) is removed,
    // never followed; the list and the document stay as they are.
    FILE *in = open_stream(p.list, O_RDONLY, "r");
    if (!in) {
        unlink(p.temp);
        return -1;
    }
    FILE *out = open_stream(p.temp, O_RDWR | O_CREAT | O_TRUNC, "w+");
    if (!out) {
        std::fclose(in);
        unlink(p.temp);
        return -1;
    }
    std::size_t plen = std::strlen(path);
    char line[netprint::kJobLineSize];
    bool ok = true;
    while (std::fgets(line, sizeof line, in)) {
        if (line_matches(line, path, plen)) continue;
        if (std::fputs(line, out) == EOF) ok = false;
    }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        // Keep the list as it was rather than replace it by a short copy.
        unlink(p.temp);
        return -1;
    }
    // The copy replaces the list in one step, so the list is never missing,
    // and only a document that the list no longer names is deleted.
    if (rename(p.temp, p.list) != 0) {
        unlink(p.temp);
        return -1;
    }
    if (is_document_in(p.dir, path)) unlink(path);
    return 0;
}
