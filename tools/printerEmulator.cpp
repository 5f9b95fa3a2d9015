// printer-emulator: the printer's side of a pseudo-terminal, for tests and
// the demo.
//
//   printer-emulator --link PATH --record FILE [--status FILE] [--interval-ms N]
//                    [--hold FILE] [--group NAME]
//
// Opens a pseudo-terminal pair with a raw slave side, links PATH to the slave
// device, prints "ready" and then appends every byte written to the slave to
// the record FILE. With --status, every N ms (default 200) it reads the status
// FILE afresh and, when it is non-empty and differs from what was last sent,
// sends it to the slave's reader. With --hold, the printer is busy while the
// hold FILE exists (looked at every N ms): it takes no data, so writes to the
// slave stall once its buffer is full, but it still sends status; it says
// "holding" on standard error when it starts to hold and "taking data" when
// it takes data again, so a test knows when a job it sends will wait. With
// --group, the slave device is made root:NAME 0660, as a real printer device
// is, so that a backend running as a member of NAME (lp) can open it.
// SIGTERM or SIGINT removes PATH and ends with status 0.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kDefaultIntervalMs = 200;
constexpr size_t kChunkBytes = 4096;
// Status files larger than this are sent only up to it.
constexpr size_t kStatusMaxBytes = 65536;
// Owner and mode of the slave device with --group.
constexpr uid_t kDeviceOwner = 0;
constexpr mode_t kDeviceMode = 0660;

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

struct Options {
    const char *link = nullptr;
    const char *record = nullptr;
    const char *status = nullptr;
    const char *hold = nullptr;
    const char *group = nullptr;
    int intervalMs = kDefaultIntervalMs;
};

int parseOptions(int argc, char **argv, Options *options) {
    static const struct option kLong[] = {
        {"link", required_argument, nullptr, 'l'},
        {"record", required_argument, nullptr, 'r'},
        {"status", required_argument, nullptr, 's'},
        {"interval-ms", required_argument, nullptr, 'i'},
        {"hold", required_argument, nullptr, 'h'},
        {"group", required_argument, nullptr, 'g'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        switch (c) {
            case 'l':
                options->link = optarg;
                break;
            case 'r':
                options->record = optarg;
                break;
            case 's':
                options->status = optarg;
                break;
            case 'i':
                options->intervalMs = atoi(optarg);
                break;
            case 'h':
                options->hold = optarg;
                break;
            case 'g':
                options->group = optarg;
                break;
            default:
                return -1;
        }
    }
    if (options->link == nullptr || options->record == nullptr || options->intervalMs <= 0 || optind != argc)
        return -1;
    return 0;
}

long long nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Reads the whole status file; an absent file reads as empty.
std::string readStatus(const char *path) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[kChunkBytes];
    ssize_t n;
    while (text.size() < kStatusMaxBytes && (n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    if (text.size() > kStatusMaxBytes) text.resize(kStatusMaxBytes);
    return text;
}

int writeAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Opens the pair and makes the slave raw. Returns the master, or -1.
int openPrinterPty(int *slaveFd, std::string *slavePath) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return -1;
    const char *name = ptsname(master);
    if (name == nullptr) return -1;
    *slavePath = name;
    *slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slaveFd < 0) return -1;
    struct termios raw;
    if (tcgetattr(*slaveFd, &raw) < 0) return -1;
    cfmakeraw(&raw);
    if (tcsetattr(*slaveFd, TCSANOW, &raw) < 0) return -1;
    // Status bytes nobody reads must not stop the recording.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

// Replaces whatever PATH is with a link to target, in one rename.
int linkTo(const char *path, const std::string &target) {
    std::string temporary = std::string(path) + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) < 0) return -1;
    return rename(temporary.c_str(), path);
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (parseOptions(argc, argv, &options) < 0) {
        fprintf(stderr,
                "usage: printer-emulator --link PATH --record FILE [--status FILE] "
                "[--interval-ms N] [--hold FILE] [--group NAME]\n");
        return 2;
    }
    int recordFd = open(options.record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (recordFd < 0) {
        perror(options.record);
        return 1;
    }
    int slaveFd = -1;
    std::string slavePath;
    int master = openPrinterPty(&slaveFd, &slavePath);
    if (master < 0) {
        perror("pseudo-terminal");
        return 1;
    }
    if (options.group != nullptr) {
        const struct group *owners = getgrnam(options.group);
        if (owners == nullptr || fchown(slaveFd, kDeviceOwner, owners->gr_gid) < 0 ||
            fchmod(slaveFd, kDeviceMode) < 0) {
            fprintf(stderr, "%s: cannot give the device to group %s\n", slavePath.c_str(), options.group);
            return 1;
        }
    }
    if (linkTo(options.link, slavePath) < 0) {
        perror(options.link);
        return 1;
    }

    // The stop signals stay blocked except inside ppoll, so none is missed.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    printf("ready\n");
    fflush(stdout);

    std::string lastSent, pending;
    long long nextStatus = nowMs();
    bool holding = false;
    bool timed = options.status != nullptr || options.hold != nullptr;
    while (!stopRequested) {
        if (timed && nowMs() >= nextStatus) {
            if (options.status != nullptr) {
                std::string status = readStatus(options.status);
                if (!status.empty() && status != lastSent) {
                    pending += status;
                    lastSent = status;
                }
            }
            bool held = options.hold != nullptr && access(options.hold, F_OK) == 0;
            if (held != holding) fputs(held ? "holding\n" : "taking data\n", stderr);
            holding = held;
            nextStatus = nowMs() + options.intervalMs;
        }
        short events = static_cast<short>((holding ? 0 : POLLIN) | (pending.empty() ? 0 : POLLOUT));
        struct pollfd wait = {master, events, 0};
        long long left = timed ? nextStatus - nowMs() : options.intervalMs;
        if (left < 0) left = 0;
        struct timespec timeout = {};
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_nsec = static_cast<long>(left % 1000 * 1000000);
        int ready = ppoll(&wait, 1, &timeout, &waitMask);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (wait.revents & POLLIN) {
            char chunk[kChunkBytes];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n > 0 && writeAll(recordFd, chunk, static_cast<size_t>(n)) < 0) break;
        }
        if ((wait.revents & POLLOUT) && !pending.empty()) {
            ssize_t n = write(master, pending.data(), pending.size());
            if (n > 0) pending.erase(0, static_cast<size_t>(n));
        }
    }

    unlink(options.link);
    close(master);
    close(slaveFd);
    close(recordFd);
    return 0;
}
