#include "netprint/migrate/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/constants.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// One directory being emptied. A pass reads it to the end; passes repeat
// until one finds it empty (it is then removed from its parent) or removes
// nothing (what is left there cannot be removed).
struct Frame {
    DIR *dir = nullptr;
    std::string name;       // its name in the directory below it on the stack
    bool seen = false;      // this pass met an entry
    bool progress = false;  // this pass removed or moved one
};

bool is_dot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Directories held at once: kRemoveHeldDirs, and never more than half the
// descriptors this process may have.
std::size_t held_limit() {
    std::size_t limit = netprint::kRemoveHeldDirs;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur / 2 < limit) {
        limit = rl.rlim_cur / 2 > 1 ? static_cast<std::size_t>(rl.rlim_cur / 2) : 1;
    }
    return limit;
}

void note_left(RemovalResult *result, const std::string &name, const char *why) {
    if (result->failures++ == 0) {
        result->first_left = name;
        result->why = why;
    }
}

// Moves the directory `name` of `at` to the top under a fresh name, so that
// it is removed from there with fewer directories held. 0, or -1.
int move_to_top(int at, const char *name, int top, long *serial) {
    for (int tries = 0; tries < 1000; ++tries) {
        std::string fresh = netprint::kFlattenedEntry + std::to_string((*serial)++);
        if (renameat2(at, name, top, fresh.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

int tree_remove_below(int top, RemovalResult *result) {
    struct stat top_st;
    if (fstat(top, &top_st) != 0) return -1;
    const std::size_t limit = held_limit();
    long steps = 0;
    long serial = 0;
    std::vector<Frame> stack;
    // A description of its own, so that reading it moves no offset of the caller's.
    int first = openat(top, ".", kDirFlags);
    DIR *top_dir = first >= 0 ? fdopendir(first) : nullptr;
    if (top_dir == nullptr) {
        if (first >= 0) close(first);
        return -1;
    }
    stack.push_back(Frame{top_dir, "", false, false});
    bool gave_up = false;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        int at = dirfd(frame.dir);
        errno = 0;
        struct dirent *entry = gave_up ? nullptr : readdir(frame.dir);
        if (entry == nullptr) {
            bool empty = !frame.seen && errno == 0 && !gave_up;
            if (!empty && frame.progress && !gave_up) {
                // Something was removed: read it again, for what came meanwhile.
                frame.seen = frame.progress = false;
                rewinddir(frame.dir);
                continue;
            }
            std::string name = frame.name;
            closedir(frame.dir);
            stack.pop_back();
            if (stack.empty()) return empty ? 0 : -1;
            Frame &parent = stack.back();
            if (!empty) continue;  // what is left there was noted already
            if (unlinkat(dirfd(parent.dir), name.c_str(), AT_REMOVEDIR) == 0) {
                ++result->removed;
                parent.progress = true;
            } else if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) {
                // Gone or filled again meanwhile: the parent's next pass sees it.
                parent.progress = true;
            }
            continue;
        }
        if (is_dot(entry->d_name)) continue;
        frame.seen = true;
        if (++steps > netprint::kRemoveStepLimit) {
            note_left(result, entry->d_name, "entries kept coming");
            gave_up = true;
            continue;
        }
        if (unlinkat(at, entry->d_name, 0) == 0) {
            ++result->removed;
            frame.progress = true;
            continue;
        }
        if (errno == ENOENT) {
            frame.progress = true;
            continue;
        }
        if (errno != EISDIR) {
            note_left(result, entry->d_name, std::strerror(errno));
            continue;
        }
        int fd = stack.size() < limit ? openat(at, entry->d_name, kDirFlags) : -1;
        if (fd < 0 && (stack.size() >= limit || errno == EMFILE || errno == ENFILE)) {
            // Too deep to hold: removed later from the top.
            if (stack.size() > 1 && move_to_top(at, entry->d_name, top, &serial) == 0) {
                frame.progress = true;
                stack.front().progress = true;
            } else {
                note_left(result, entry->d_name, std::strerror(errno));
            }
            continue;
        }
        if (fd < 0) {
            // Swapped for something else since it was read: the next pass sees what.
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                frame.progress = true;
            } else {
                note_left(result, entry->d_name, std::strerror(errno));
            }
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != top_st.st_dev) {
            note_left(result, entry->d_name, "on another file system");
            close(fd);
            continue;
        }
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            note_left(result, entry->d_name, std::strerror(errno));
            close(fd);
            continue;
        }
        stack.push_back(Frame{dir, entry->d_name, false, false});
    }
    return -1;
}
