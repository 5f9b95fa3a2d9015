#include "netprint/common/job_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

using netprint::kPathSize;

namespace {

char g_first[netprint::kJobLineSize];

// Names of the list and its companions inside the printer's directory.
struct ListNames {
    char list[kPathSize];
    char lock[kPathSize];
    char temp[kPathSize];
};

void list_names(ListNames *n) {
    std::snprintf(n->list, sizeof n->list, "%s", netprint::kJobListName);
    std::snprintf(n->lock, sizeof n->lock, "%s%s", netprint::kJobListName, netprint::kJobListLockSuffix);
    std::snprintf(n->temp, sizeof n->temp, "%s%s", netprint::kJobListName, netprint::kJobListTempSuffix);
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds the exclusive lock of one job list until destroyed. The wait is
// bounded: whoever holds the lock for ever only makes work fail.
class ListLock {
public:
    explicit ListLock(const SpoolDir &dir) {
        ListNames n;
        list_names(&n);
        fd_.reset(spool_open_private(dir, n.lock, O_RDONLY));
        if (fd_.get() < 0) return;
        long long deadline = now_ms() + netprint::kListLockWaitMs;
        while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || now_ms() >= deadline) {
                // Callers tell a lock held too long (try again) by EWOULDBLOCK.
                int err = errno == EINTR ? EWOULDBLOCK : errno;
                fd_.reset();
                errno = err;
                return;
            }
            timespec pause = {0, netprint::kListLockRetryMs * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    bool held() const { return fd_.get() >= 0; }

private:
    netprint::Fd fd_;
};

// Opens the list of `dir` as a stream for reading, or nullptr.
FILE *open_list(const SpoolDir &dir) {
    ListNames n;
    list_names(&n);
    netprint::Fd fd(openat(dir.fd.get(), n.list, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || !spool_file_is_ours(fd.get())) return nullptr;
    FILE *f = fdopen(fd.get(), "r");
    if (f) fd.release();
    return f;
}

// Whether `dir` has no list at all (so a reader need not take the lock).
bool list_missing(const SpoolDir &dir) {
    struct stat st;
    return fstatat(dir.fd.get(), netprint::kJobListName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Line feeds in what `fd` holds, plus one for a last line without one; or
// -1 when it cannot be read. *ends_open tells whether the last byte is not a
// line feed (a line cut short, by a power cut during an append).
int count_lines(int fd, bool *ends_open) {
    char block[netprint::kCopyBlockSize];
    int lines = 0;
    char last = '\n';
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += block[i] == '\n';
        last = block[n - 1];
        at += n;
    }
    *ends_open = last != '\n';
    return lines + (*ends_open ? 1 : 0);
}

void strip_line_end(char *line) {
    std::size_t len = std::strlen(line);
    while (len > 0 && std::iscntrl(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
}

bool is_blank(const char *line) {
    for (const char *c = line; *c != '\0'; ++c) {
        if (!std::iscntrl(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// Whether a list line is one that joblist_remove drops for `path`: a line
// beginning with it. An empty path is how joblist_first reads a blank line
// (nothing but control characters); it names such lines only, never every
// line of the list.
bool begins_with(const char *line, const char *path) {
    std::size_t plen = std::strlen(path);
    return plen > 0 ? std::strncmp(line, path, plen) == 0 : is_blank(line);
}

// Whether a list line reads `text` once its line end is removed.
bool reads_as(const char *line, const char *text) {
    char copy[netprint::kJobLineSize];
    std::snprintf(copy, sizeof copy, "%s", line);
    strip_line_end(copy);
    return std::strcmp(copy, text) == 0;
}

// Removes an entry left at the temporary copy's name (a copy from a removal
// that broke off, or an empty directory): nothing else ever uses the name.
void clear_temp(const SpoolDir &dir, const char *temp) {
    if (unlinkat(dir.fd.get(), temp, 0) != 0 && errno == EISDIR) unlinkat(dir.fd.get(), temp, AT_REMOVEDIR);
}

// Replaces the list of `dir` with a copy that lacks every line `drop`
// matches: the copy is synced before it is renamed over the list, and the
// directory after, so that a power cut leaves one whole list or the other.
// 0, or -1 with the list unchanged.
int rewrite_list(const SpoolDir &dir, bool (*drop)(const char *, const char *), const char *text) {
    ListNames n;
    list_names(&n);
    clear_temp(dir, n.temp);
    FILE *in = open_list(dir);
    if (!in) return -1;
    int out_fd = spool_open_private(dir, n.temp, O_RDWR | O_TRUNC);
    FILE *out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out) {
        if (out_fd >= 0) close(out_fd);
        std::fclose(in);
        clear_temp(dir, n.temp);
        return -1;
    }
    char line[netprint::kJobLineSize];
    bool ok = true;
    while (std::fgets(line, sizeof line, in)) {
        if (drop(line, text)) continue;
        if (std::fputs(line, out) == EOF) ok = false;
    }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (std::fflush(out) != 0 || fdatasync(fileno(out)) != 0) ok = false;
    if (std::fclose(out) != 0) ok = false;
    // The copy replaces the list in one step, so the list is never missing.
    if (!ok || renameat(dir.fd.get(), n.temp, dir.fd.get(), n.list) != 0) {
        clear_temp(dir, n.temp);
        return -1;
    }
    return fsync(dir.fd.get()) == 0 ? 0 : -1;
}

// Deletes the document `path` of `dir` when it is one and what is there is
// a regular file of ours with one link; anything else is left alone.
void delete_document(const SpoolDir &dir, const char *path) {
    if (!spool_is_document_in(dir, path)) return;
    const char *name = path + std::strlen(dir.path) + 1;
    netprint::Fd fd(openat(dir.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0 && spool_file_is_ours(fd.get())) unlinkat(dir.fd.get(), name, 0);
}

}  // namespace

int joblist_append(const SpoolDir &dir, const char *path, bool *full) {
    if (full != nullptr) *full = false;
    // A line cut short by a power cut is ended first, so the new line is
    // not glued onto it.
    char line[kPathSize + 2];
    ListLock lock(dir);
    if (!lock.held()) return -1;
    ListNames n;
    list_names(&n);
    bool created = false;
    netprint::Fd fd(spool_open_private(dir, n.list, O_RDWR | O_APPEND, &created));
    if (fd.get() < 0) return -1;
    bool ends_open = false;
    int lines = count_lines(fd.get(), &ends_open);
    if (lines < 0) return -1;
    if (lines >= netprint::kMaxWaitingJobs) {
        if (full != nullptr) *full = true;
        return -1;
    }
    int len = std::snprintf(line, sizeof line, "%s%s\n", ends_open ? "\n" : "", path);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof line) return -1;
    if (netprint::write_all(fd.get(), line, static_cast<std::size_t>(len)) != 0) return -1;
    if (fdatasync(fd.get()) != 0) return -1;
    return created && fsync(dir.fd.get()) != 0 ? -1 : 0;
}

int joblist_append(const char *printer, const char *path) {
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return -1;
    return joblist_append(dir, path);
}

int joblist_count(const SpoolDir &dir) {
    // No list, no jobs: nothing (not even the lock) is made for that answer.
    if (list_missing(dir)) return 0;
    ListLock lock(dir);
    if (!lock.held()) return -1;
    FILE *f = open_list(dir);
    if (!f) return errno == ENOENT ? 0 : -1;
    bool ends_open = false;
    int lines = count_lines(fileno(f), &ends_open);
    std::fclose(f);
    return lines;
}

const char *joblist_first(const char *printer) {
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return nullptr;
    ListLock lock(dir);
    if (!lock.held()) return nullptr;
    FILE *f = open_list(dir);
    if (!f) return nullptr;
    const char *result = nullptr;
    if (std::fgets(g_first, sizeof g_first, f)) {
        strip_line_end(g_first);
        result = g_first;
    }
    std::fclose(f);
    return result;
}

int joblist_remove(const char *printer, const char *path) {
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return -1;
    ListLock lock(dir);
    if (!lock.held()) return -1;
    if (rewrite_list(dir, begins_with, path) != 0) return -1;
    // Only a document that the list, on disk, no longer names is deleted.
    delete_document(dir, path);
    return 0;
}

int joblist_drop(const char *printer, const char *line) {
    SpoolDir dir;
    if (spool_open(printer, &dir) != 0) return -1;
    ListLock lock(dir);
    if (!lock.held()) return -1;
    return rewrite_list(dir, reads_as, line);
}

namespace {

// Why `printer`'s directory could not be opened, as spool_open left errno.
const char *open_failure(const char *printer) {
    int err = errno;
    const char *cause = nullptr;
    netprint::Fd root;
    if (spool_open_root(false, &root, &cause) < 0) return cause;
    if (root.get() >= 0 && spool_check_printer(root.get(), printer, &cause) < 0) return cause;
    return err != 0 ? std::strerror(err) : "not a name of one directory";
}

// What is stored under the document `job` names, when it is one.
void look_at_document(const SpoolDir &dir, WaitingJob *job) {
    job->is_document = spool_is_document_in(dir, job->path.c_str());
    if (!job->is_document) return;
    const char *name = job->path.c_str() + std::strlen(dir.path) + 1;
    netprint::Fd fd(openat(dir.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || !spool_file_is_ours(fd.get()) || fstat(fd.get(), &st) != 0) return;
    job->stored = true;
    job->bytes = st.st_size;
    job->changed = st.st_mtime;
}

// Opens the directory of `printer` to look in, making nothing: 1; 0 when
// it has none; -1 with *cause set.
int open_to_look(const char *printer, SpoolDir *dir, const char **cause) {
    *cause = nullptr;
    errno = 0;
    if (spool_open(printer, dir, false) == 0) return 1;
    if (errno == ENOENT) return 0;
    *cause = open_failure(printer);
    return -1;
}

}  // namespace

int joblist_waiting(const char *printer, std::vector<WaitingJob> *jobs, const char **cause) {
    jobs->clear();
    SpoolDir dir;
    int opened = open_to_look(printer, &dir, cause);
    if (opened <= 0) return opened;
    // No list, no jobs: neither the list nor its lock is made by looking.
    if (list_missing(dir)) return 0;
    ListLock lock(dir);
    if (!lock.held()) {
        *cause = errno == EWOULDBLOCK ? "its lock is held by another process" : std::strerror(errno);
        return -1;
    }
    return joblist_read(dir, jobs, cause);
}

int joblist_read(const SpoolDir &dir, std::vector<WaitingJob> *jobs, const char **cause) {
    jobs->clear();
    *cause = nullptr;
    if (list_missing(dir)) return 0;
    errno = 0;
    FILE *f = open_list(dir);
    if (!f) {
        *cause = errno == ELOOP ? "a symbolic link"
                 : errno != 0   ? std::strerror(errno)
                                : "not a regular file of this account with one link";
        return -1;
    }
    char line[netprint::kJobLineSize];
    while (std::fgets(line, sizeof line, f)) {
        strip_line_end(line);
        WaitingJob job;
        job.path = line;
        look_at_document(dir, &job);
        jobs->push_back(job);
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *cause = std::strerror(EIO);
        return -1;
    }
    return static_cast<int>(jobs->size());
}

namespace {

// The lines of the list of `dir`, line ends removed (none when there is no
// list). 0, or -1 when it cannot be read.
int listed_paths(const SpoolDir &dir, std::set<std::string> *paths) {
    if (list_missing(dir)) return 0;
    FILE *f = open_list(dir);
    if (!f) return -1;
    char line[netprint::kJobLineSize];
    while (std::fgets(line, sizeof line, f)) {
        strip_line_end(line);
        paths->insert(line);
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : 0;
}

// Opens the document `name` of `dir` and tries its flock, which quayd-spool
// holds while it writes one. The descriptor, holding the lock, or -1 with
// *writing set when another process holds it.
int lock_document(const SpoolDir &dir, const char *name, bool *writing) {
    *writing = false;
    netprint::Fd fd(openat(dir.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || !spool_file_is_ours(fd.get())) return -1;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        *writing = errno == EWOULDBLOCK;
        return -1;
    }
    return fd.release();
}

// The documents of `dir` that no line of its list names, each as
// look_at_document sees it; only regular files of this account. 0, or -1.
int scan_unlisted(const SpoolDir &dir, std::vector<WaitingJob> *docs) {
    std::set<std::string> listed;
    if (listed_paths(dir, &listed) != 0) return -1;
    int fd = dup(dir.fd.get());
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return -1;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        WaitingJob doc;
        doc.path = std::string(dir.path) + "/" + name;
        doc.listed = false;
        if (listed.count(doc.path) != 0) continue;
        look_at_document(dir, &doc);
        if (!doc.is_document || !doc.stored) continue;
        netprint::Fd held(lock_document(dir, name.c_str(), &doc.writing));
        docs->push_back(doc);
    }
    return 0;
}

}  // namespace

int joblist_unlisted(const char *printer, std::vector<WaitingJob> *docs, const char **cause) {
    docs->clear();
    SpoolDir dir;
    int opened = open_to_look(printer, &dir, cause);
    if (opened <= 0) return opened;
    // Without a list there is no lock to take: nothing names anything.
    std::unique_ptr<ListLock> lock;
    if (!list_missing(dir)) {
        lock = std::make_unique<ListLock>(dir);
        if (!lock->held()) {
            *cause = errno == EWOULDBLOCK ? "its lock is held by another process" : std::strerror(errno);
            return -1;
        }
    }
    if (scan_unlisted(dir, docs) != 0) {
        *cause = std::strerror(errno != 0 ? errno : EIO);
        return -1;
    }
    return static_cast<int>(docs->size());
}

int joblist_discard_unlisted(const char *printer, const char *name, long min_age_seconds,
                             const char **cause) {
    *cause = nullptr;
    SpoolDir dir;
    if (spool_open(printer, &dir, false) != 0) {
        *cause = open_failure(printer);
        return -1;
    }
    // Under the list's lock, so that no append can name it meanwhile.
    ListLock lock(dir);
    if (!lock.held()) {
        *cause = errno == EWOULDBLOCK ? "its lock is held by another process" : std::strerror(errno);
        return -1;
    }
    std::vector<WaitingJob> docs;
    if (scan_unlisted(dir, &docs) != 0) {
        *cause = std::strerror(errno != 0 ? errno : EIO);
        return -1;
    }
    std::string path = std::string(dir.path) + "/" + name;
    for (const WaitingJob &doc : docs) {
        if (doc.path != path) continue;
        // A document written to lately may be one that quayd-spool has
        // just made, or has written whole and is about to list.
        bool writing = doc.writing;
        netprint::Fd held(writing ? -1 : lock_document(dir, name, &writing));
        if (writing || held.get() < 0 || std::time(nullptr) - doc.changed < min_age_seconds) {
            *cause = "it is being stored";
            return -1;
        }
        if (unlinkat(dir.fd.get(), name, 0) != 0) {
            *cause = std::strerror(errno);
            return -1;
        }
        return 1;
    }
    return 0;
}
