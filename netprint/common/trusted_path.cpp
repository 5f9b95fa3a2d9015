#include "netprint/common/trusted_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"

namespace {

constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The components of `path` pushed onto `todo` so that the first one is on
// top; empty ones and "." are left out.
void push_components(const std::string &path, std::vector<std::string> *todo) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

std::string joined(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// What a walk has reached: the directory it is in and its name for messages.
struct Walk {
    netprint::Fd dir;
    std::string where;
    uid_t account;
    std::string *cause;

    int fail(const std::string &name, const char *why, int err) {
        *cause = name + ": " + why;
        errno = err;
        return -1;
    }

    // Moves into the directory held by `fd`, named `name`, once it passes.
    int enter(netprint::Fd fd, const std::string &name) {
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return fail(name, std::strerror(errno), errno);
        if (!S_ISDIR(st.st_mode)) return fail(name, "not a directory", ENOTDIR);
        if (const char *why = trusted_fault(st, account)) return fail(name, why, EPERM);
        dir = std::move(fd);
        where = name;
        return 0;
    }

    int enter_root() { return enter(netprint::Fd(open("/", kStepFlags | O_DIRECTORY)), "/"); }

    // `name` (in the current directory) is the link `fd`: its target's
    // components go onto `todo`, and a target from "/" starts there.
    int follow(int fd, const std::string &name, int *links, std::vector<std::string> *todo) {
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(name, std::strerror(errno), errno);
        // A link's own mode means nothing: only its owner and the
        // directory it is in (checked already) can change it.
        if (st.st_uid != 0 && st.st_uid != account) {
            return fail(name, "a symbolic link owned by another account", EPERM);
        }
        if (++*links > netprint::kMaxTrustedLinks) return fail(name, std::strerror(ELOOP), ELOOP);
        char target[netprint::kPathSize];
        ssize_t len = readlinkat(fd, "", target, sizeof target);
        if (len < 0) return fail(name, std::strerror(errno), errno);
        if (static_cast<std::size_t>(len) >= sizeof target) {
            return fail(name, std::strerror(ENAMETOOLONG), ENAMETOOLONG);
        }
        std::string text(target, static_cast<std::size_t>(len));
        push_components(text, todo);
        return text[0] == '/' ? enter_root() : 0;
    }
};

}  // namespace

const char *trusted_fault(const struct stat &st, uid_t account) {
    if (st.st_uid != 0 && st.st_uid != account) return "owned by another account";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return nullptr;
}

int trusted_open(int at, const char *path, int flags, uid_t account, std::string *cause) {
    Walk walk{netprint::Fd(), "", account, cause};
    if (path[0] == '\0') return walk.fail("", std::strerror(ENOENT), ENOENT);
    if (path[0] == '/') {
        if (walk.enter_root() != 0) return -1;
    } else if (walk.enter(netprint::Fd(openat(at, ".", kStepFlags | O_DIRECTORY)), ".") != 0) {
        return -1;
    }
    std::vector<std::string> todo;
    push_components(path, &todo);
    if (todo.empty()) return walk.fail(path, "not a name to open", EINVAL);
    int links = 0;
    while (!todo.empty()) {
        std::string part = todo.back();
        todo.pop_back();
        std::string name = part == ".." ? walk.where + "/.." : joined(walk.where, part);
        netprint::Fd step(openat(walk.dir.get(), part.c_str(), kStepFlags));
        if (step.get() < 0) return walk.fail(name, std::strerror(errno), errno);
        struct stat st;
        if (fstat(step.get(), &st) != 0) return walk.fail(name, std::strerror(errno), errno);
        if (S_ISLNK(st.st_mode)) {
            if (walk.follow(step.get(), name, &links, &todo) != 0) return -1;
            continue;
        }
        if (!todo.empty() || part == "..") {
            if (walk.enter(std::move(step), name) != 0) return -1;
            continue;
        }
        // The last component, as the caller wants it: the directory it is
        // in has passed, so nobody else can have put something else there.
        int fd = openat(walk.dir.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return walk.fail(name, std::strerror(errno), errno);
        return fd;
    }
    // A path that ends in a link to a directory (or in "..") names that
    // directory.
    int fd = openat(walk.dir.get(), ".", flags | O_CLOEXEC);
    if (fd < 0) return walk.fail(walk.where, std::strerror(errno), errno);
    return fd;
}
