#include "tests/netprint/daemon/loop_image.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/test_files.h"

namespace nptest {

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;
// Detaching a loop device that was released last is finished by the kernel
// a moment after umount returns.
constexpr int kDetachWaitMs = 10000;

// Runs argv[0] from PATH; its exit status (-1 when it could not run), with
// its standard output and error in *output.
int run(const std::vector<std::string> &argv, std::string *output) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    output->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool listed_in_proc_filesystems(const std::string &fs) {
    for (const std::string &line : read_lines("/proc/filesystems")) {
        if (line.size() > fs.size() && line.compare(line.size() - fs.size(), fs.size(), fs) == 0 &&
            line[line.size() - fs.size() - 1] == '\t') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string loop_support(const std::string &fs) {
    if (!exists("/dev/loop-control")) return "no /dev/loop-control: this kernel has no loop devices";
    std::string out;
    if (!listed_in_proc_filesystems(fs)) run({"modprobe", "-q", fs}, &out);
    if (!listed_in_proc_filesystems(fs))
        return "this kernel cannot mount " + fs + " (not in /proc/filesystems)";
    return "";
}

std::string make_image(const std::string &fs, const std::string &image) {
    long long bytes = fs == "xfs" ? kXfsImageBytes : kExt4ImageBytes;
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ftruncate(fd, bytes) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return "cannot make " + image + ": " + std::strerror(errno);
    std::string out;
    std::vector<std::string> mkfs = {"mkfs." + fs, "-q"};
    if (fs == "ext4") mkfs.push_back("-F");
    mkfs.push_back(image);
    return run(mkfs, &out) == 0 ? "" : "mkfs." + fs + " failed: " + out;
}

int copy_image(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(kCopyBlock), zeros(kCopyBlock, 0);
    off_t at = 0;
    int rc = in >= 0 && out >= 0 ? 0 : -1;
    while (rc == 0) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0) rc = -1;
        if (n <= 0) break;
        // A block of zeros stays a hole: the images are mostly empty.
        if (std::memcmp(block.data(), zeros.data(), static_cast<std::size_t>(n)) != 0 &&
            pwrite(out, block.data(), static_cast<std::size_t>(n), at) != n) {
            rc = -1;
        }
        at += n;
    }
    if (rc == 0 && ftruncate(out, at) != 0) rc = -1;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return rc;
}

std::string loop_devices_of(const std::string &image) {
    std::string out;
    run({"losetup", "-j", image}, &out);
    return out;
}

LoopMount::LoopMount(const std::string &fs, const std::string &image, const std::string &dir,
                     const std::string &options)
    : image_(image), dir_(dir) {
    // "loop" attaches with autoclear: the device goes with the last umount,
    // and with this mount namespace if the test dies first.
    std::string opts = "loop";
    if (!options.empty()) opts += "," + options;
    mounted_ = run({"mount", "-t", fs, "-o", opts, image, dir}, &error_) == 0;
    if (!mounted_) error_ = "mount -t " + fs + " -o " + opts + " " + image + " failed: " + error_;
}

LoopMount::~LoopMount() {
    // Reached with the image still mounted only when a test stopped early;
    // what it left behind is still reported.
    std::string error = unmount();
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
}

std::string LoopMount::unmount() {
    std::string out, error;
    if (mounted_ && run({"umount", dir_}, &out) != 0) error = "umount " + dir_ + " failed: " + out;
    mounted_ = false;
    if (eventually([&] { return loop_devices_of(image_).empty(); }, kDetachWaitMs)) return error;
    // Still attached: detach it ourselves, and say so.
    std::string left = loop_devices_of(image_);
    for (std::size_t start = 0, colon; (colon = left.find(':', start)) != std::string::npos;) {
        run({"losetup", "-d", left.substr(start, colon - start)}, &out);
        std::size_t end = left.find('\n', colon);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return error + "loop device left attached to " + image_ + ": " + left;
}

}  // namespace nptest
