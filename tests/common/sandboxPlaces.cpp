#include "tests/common/sandboxPlaces.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr const char kTmp[] = "/tmp";
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kKeptParentMode = 0755;

// Writes all of len bytes; false on an error.
bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool copyFile(int in, int out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(out, buf, static_cast<size_t>(n))) return false;
    }
}

// Whether path lies below /tmp (not /tmp itself).
bool underTmp(const std::string &path) {
    return path.size() > sizeof kTmp && path.compare(0, sizeof kTmp, std::string(kTmp) + "/") == 0;
}

// mkdir -p for the directories above and at path; they are reached by
// every account (the kept directory itself is then mounted over).
int makePath(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), kKeptParentMode) != 0 && errno != EEXIST) return -1;
        if (slash == std::string::npos) return 0;
    }
}

}  // namespace

bool sandboxInstall(const std::string &from, const std::string &to, mode_t mode) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // A fresh file renamed into place: a program that is running keeps its
    // own copy, and nobody sees a half-written one.
    std::string temp = to + ".partial";
    unlink(temp.c_str());
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool done = out >= 0 && copyFile(in, out) && fchmod(out, mode) == 0;
    if (out >= 0 && close(out) != 0) done = false;
    close(in);
    if (done) done = rename(temp.c_str(), to.c_str()) == 0;
    if (!done) unlink(temp.c_str());
    return done;
}

std::string sandboxSharedProgram(const std::string &from) {
    const char *shared = getenv("SUITE_SHARED_DIR");
    if (shared == nullptr || *shared == '\0') return "";
    std::string to = std::string(shared) + "/" + from.substr(from.rfind('/') + 1);
    if (access(to.c_str(), X_OK) == 0) return to;
    return sandboxInstall(from, to, kProgramMode) ? to : "";
}

int sandboxPrivateTmp(const std::vector<std::string> &keep) {
    std::vector<std::string> wanted = keep;
    for (const char *name : {"SUITE_SOURCE_DIR", "SUITE_BUILD_DIR"}) {
        if (const char *dir = getenv(name)) wanted.emplace_back(dir);
    }
    // Held before the mount hides them, mounted back at their paths after.
    std::vector<std::pair<std::string, int>> held;
    for (const std::string &dir : wanted) {
        if (!underTmp(dir)) continue;
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) held.emplace_back(dir, fd);
    }
    int result = mount("private-tmp", kTmp, "tmpfs", 0, "mode=1777") == 0 ? 0 : -1;
    for (const auto &[dir, fd] : held) {
        std::string from = "/proc/self/fd/" + std::to_string(fd);
        if (result == 0 &&
            (makePath(dir) != 0 || mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            result = -1;
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return result;
}
