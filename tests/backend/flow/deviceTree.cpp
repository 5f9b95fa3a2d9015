/*
 * Gives the test process a mount namespace of its own, in which /dev is an empty tmpfs. A few real
 * devices and pts are bind-mounted into it from a descriptor kept on the old /dev. Optionally
 * /proc is also a tmpfs, with the real proc mounted at /proc/.real and only self and thread-self
 * linked to it. enter() must come first: the add methods write only under a covered tree, and
 * showProcess links single process directories back in. The destructor returns the process to the
 * namespace saved before unshare.
 */
#include "tests/backend/flow/deviceTree.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>

#include "tests/backend/backendHarness.h"

namespace {

// Devices of the real /dev that the programs under test still need.
constexpr const char *kKeptDevices[] = {"null", "zero", "urandom", "ptmx"};

// Checked again at each use, so that nothing is written into a /dev or /proc that turns out not to
// be this tmpfs.
bool isTmpfs(const char *path) {
    struct statfs info;
    return statfs(path, &info) == 0 && info.f_type == TMPFS_MAGIC;
}

bool makeParents(const std::string &path) {
    // Creates every prefix before a '/', but not the last component. For "/dev/a/b" it creates
    // "/dev" (already present) and "/dev/a". addDir appends "/" so that its own directory is made
    // as well.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Binds name of the real /dev (held open as realDev) onto the covered /dev.
bool keepDevice(int realDev, const std::string &name, bool directory) {
    // Once the tmpfs is mounted over /dev, the real devices are reachable only through the
    // descriptor opened before it.
    std::string source = "/proc/self/fd/" + std::to_string(realDev) + "/" + name;
    std::string target = "/dev/" + name;
    // A bind mount needs a target of the same kind: an empty file for a device node, a directory
    // for pts.
    if (directory) {
        if (mkdir(target.c_str(), 0755) != 0) return false;
    } else {
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        close(fd);
    }
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

}  // namespace

DeviceTree::~DeviceTree() {
    if (socket_ >= 0) close(socket_);
    if (savedNamespace_ >= 0) {
        setns(savedNamespace_, CLONE_NEWNS);
        close(savedNamespace_);
    }
}

bool DeviceTree::enter(bool coverProc) {
    // Opened before unshare so that the destructor can setns back to the original namespace.
    savedNamespace_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (savedNamespace_ < 0 || unshare(CLONE_NEWNS) != 0) return false;
    // Recursive private propagation keeps the mounts below from appearing in the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;

    int realDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (realDev < 0) return false;
    // devCovered_ is set as soon as the tmpfs is in place, even if keeping a device then fails.
    bool ok = mount("devtree", "/dev", "tmpfs", 0, "mode=0755") == 0 && isTmpfs("/dev");
    devCovered_ = ok;
    for (const char *name : kKeptDevices) ok = ok && keepDevice(realDev, name, false);
    ok = ok && keepDevice(realDev, "pts", true);
    close(realDev);
    if (!ok || !coverProc) return ok;

    if (mount("proctree", "/proc", "tmpfs", 0, "mode=0755") != 0 || !isTmpfs("/proc")) return false;
    procCovered_ = true;
    // Only self and thread-self resolve into the real proc. Other process directories appear only
    // through showProcess.
    return mkdir("/proc/.real", 0555) == 0 && mount("proc", "/proc/.real", "proc", 0, nullptr) == 0 &&
           symlink(".real/self", "/proc/self") == 0 && symlink(".real/thread-self", "/proc/thread-self") == 0;
}

bool DeviceTree::covers(const std::string &path) const {
    // Rejects paths such as "/dev/../etc/x" that would leave the covered tree.
    if (path.find("/..") != std::string::npos) return false;
    return (devCovered_ && path.rfind("/dev/", 0) == 0 && isTmpfs("/dev")) ||
           (procCovered_ && path.rfind("/proc/", 0) == 0 && isTmpfs("/proc"));
}

bool DeviceTree::addFile(const std::string &path, const std::string &content) {
    if (!covers(path) || !makeParents(path)) return false;
    writeFile(path, content);
    return access(path.c_str(), F_OK) == 0;
}

bool DeviceTree::addDir(const std::string &path) { return covers(path) && makeParents(path + "/"); }

bool DeviceTree::addSocket(const std::string &path) {
    // Only one socket is kept, so a second call returns false.
    if (!covers(path) || !makeParents(path) || socket_ >= 0) return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The address is zero-filled, so a path shorter than sun_path stays terminated.
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The descriptor is kept open in socket_ until the destructor closes it.
    return socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

int DeviceTree::addFifo(const std::string &path) {
    if (!covers(path) || !makeParents(path) || mkfifo(path.c_str(), 0666) != 0) return -1;
    // Opening a FIFO with O_RDWR does not wait for a peer, and O_NONBLOCK keeps later reads from
    // blocking.
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

std::string readAvailable(int fd) {
    // The descriptor is left non-blocking, so the loop ends when read returns 0 at end of input or
    // -1 once nothing is waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string data;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
    return data;
}

bool DeviceTree::showProcess(pid_t pid) {
    if (!procCovered_ || !isTmpfs("/proc")) return false;
    std::string number = std::to_string(pid);
    // The link is relative: /proc/<pid> points at .real/<pid> in the real proc.
    return symlink((".real/" + number).c_str(), ("/proc/" + number).c_str()) == 0;
}
