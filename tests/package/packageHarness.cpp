/*
 * Runs commands and background processes with their output captured in files, and gives the tests
 * small file, text and package helpers plus the emulated printer. spawn is the one way children
 * start: runCommand waits for it and reads the output files from a Scratch directory, while
 * Background keeps the pid until stop() ends the whole process tree. EmulatedPrinter starts the
 * emulator as a Background, waits for its device link, and changes status by replacing the status
 * file the emulator rereads.
 */
#include "tests/package/packageHarness.h"

#include "tests/backend/backendHarness.h"
#include "tests/common/printerHold.h"
#include "tests/common/privateCups.h"
#include "tests/common/processTree.h"

#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The time processTreeEnd is given to end a stopped process's tree.
constexpr int kStopTimeoutMs = 10000;

// Starts argv with stdout and stderr to the two files; -1 on failure.
pid_t spawn(const std::vector<std::string> &argvIn, const std::vector<std::string> &setEnv,
            const std::string &outFile, const std::string &errFile) {
    std::vector<std::string> argv = argvIn, env = childEnvironment(setEnv, {});
    std::vector<char *> args = execList(argv), envp = execList(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in order: standard input from /dev/null, then standard output
    // truncated, then standard error opened on its own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                     0644);
    posix_spawnattr_t attr;
    initSchedulerSpawnAttr(&attr);
    pid_t pid = -1;
    // posix_spawnp searches PATH when args[0] has no slash, and returns an error number instead of
    // setting errno.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// 0 to 255 for a normal exit; -1 for a child ended by a signal, such as SIGKILL.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

CommandResult runCommand(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv) {
    // Its destructor removes the out and err files when runCommand returns, after they have been
    // read.
    Scratch scratch;
    CommandResult result = {-1, "", ""};
    pid_t pid = spawn(argv, setEnv, scratch.file("out"), scratch.file("err"));
    if (pid < 0) return result;
    int status = 0;
    // Retried when a signal interrupts the wait, so the output files are read only after the child
    // has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = exitStatus(status);
    result.out = readText(scratch.file("out"));
    result.err = readText(scratch.file("err"));
    return result;
}

Background::~Background() { stop(); }

bool Background::start(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
                       const std::string &outputFile) {
    pid_ = spawn(argv, setEnv, outputFile, outputFile);
    return pid_ > 0;
}

int Background::stop() {
    if (pid_ <= 0) return -1;
    // With every process below it: quayd leaves its children running when
    // it stops.
    int status = -1;
    // status stays -1 unless processTreeEnd reports one.
    processTreeEnd(pid_, kStopTimeoutMs, &status);
    // Reset so that a second stop() or the destructor returns -1 without signalling anything.
    pid_ = -1;
    return status == -1 ? -1 : exitStatus(status);
}

Scratch::Scratch() {
    char pattern[] = "/tmp/package-test.XXXXXX";
    // mkdtemp fills in the X's in place; on failure path stays empty, which the destructor checks.
    if (mkdtemp(pattern) != nullptr) path = pattern;
}

Scratch::~Scratch() {
    if (path.empty()) return;
    // FTW_DEPTH empties each directory before removing it, FTW_PHYS removes links without
    // following them, and FTW_MOUNT keeps the walk off mounts below. A failed remove returns -1,
    // which ends the walk.
    nftw(
        path.c_str(), [](const char *name, const struct stat *, int, FTW *) { return remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing file and an empty one both give "".
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the file is complete when
    // writeText returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat: a dangling symbolic link counts as existing, and a link to a directory is not a
    // directory.
    return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // Each line loses its newline: "a\n\nb\n" gives {"a", "", "b"}, and "" gives none.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string newestDeb(const std::string &dir) {
    glob_t found;
    std::string newest;
    time_t newestTime = 0;
    if (glob((dir + "/*.deb").c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            struct stat st;
            // glob returns its matches sorted and >= lets later ones win ties, so of two files
            // with the same mtime second the later name is kept.
            if (stat(found.gl_pathv[i], &st) == 0 && (newest.empty() || st.st_mtime >= newestTime)) {
                newest = found.gl_pathv[i];
                newestTime = st.st_mtime;
            }
        }
    }
    globfree(&found);
    return newest;
}

std::vector<PackageEntry> packageEntries(const std::string &deb) {
    // "drwxr-xr-x root/root         0 2026-12-17 00:07 ./usr/lib/cups/"
    std::vector<PackageEntry> entries;
    for (const std::string &line : lines(runCommand({"dpkg-deb", "-c", deb}).out)) {
        // "... ./usr/lib/cups/" gives the path "/usr/lib/cups/", from the slash after the dot.
        size_t at = line.find(" ./");
        if (line.size() < 10 || at == std::string::npos) continue;
        PackageEntry entry = {line[0], 0, line.substr(at + 2)};
        // The nine permission characters become bits, one per character: "rwxr-xr-x" gives 0755.
        for (int i = 1; i < 10; ++i) entry.mode = (entry.mode << 1) | (line[i] != '-' ? 1u : 0u);
        // A trailing slash is dropped, except from "/" itself.
        if (entry.path.size() > 1 && entry.path.back() == '/') entry.path.pop_back();
        size_t arrow = entry.path.find(" -> ");
        // For a link "./a -> b" only "/a" is kept.
        if (arrow != std::string::npos) entry.path.resize(arrow);
        entries.push_back(entry);
    }
    return entries;
}

const char kTestJob[] =
    "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n/Helvetica findfont 24 scalefont setfont\n"
    "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n%%EOF\n";

std::string listedModel(const std::string &lpinfoList) {
    for (const std::string &line : lines(lpinfoList)) {
        // The first word of the first line that names the model; the whole line when it has no
        // space.
        if (contains(line, kTestModel)) return line.substr(0, line.find(' '));
    }
    return "";
}

bool makePrinterDevice(const std::string &path) {
    const group *lp = getgrnam("lp");
    // Short-circuits: chmod is not tried once the group lookup or chown fails.
    return lp != nullptr && chown(path.c_str(), 0, lp->gr_gid) == 0 && chmod(path.c_str(), 0660) == 0;
}

CommandResult printToQuayd(const std::string &printer, const std::string &file) {
    return runCommand({"ipptool", "-f", file, "ipp://127.0.0.1:22222/printers/" + printer,
                       std::string(getenv("SUITE_SOURCE_DIR")) + "/tests/package/print-job.test"});
}

std::string readFifo(const std::string &path, size_t size) {
    std::string got;
    // O_NONBLOCK: the open succeeds with no writer yet, and reads return at once, so each polling
    // turn takes what is there.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return got;
    PrivateCups::pollUntil(
        [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
            // got may end longer than size; all of it is returned.
            return got.size() >= size;
        },
        60000);
    close(fd);
    return got;
}

int countRecords(const std::string &text, const std::string &start) {
    int count = 0;
    for (const std::string &line : lines(text)) count += line.compare(0, start.size(), start) == 0 ? 1 : 0;
    return count;
}

bool EmulatedPrinter::start(const Scratch &dir) {
    record = dir.file("received");
    hold = dir.file("hold");
    status = dir.file("status");
    output = dir.file("emulator.out");
    // Written before the emulator starts, so its first read finds a status.
    writeText(status, "media-empty-warning Tray 2 is empty\n");
    writeText(record, "");
    std::string link = dir.file("printer");
    if (!emulator.start({PACKAGE_TEST_PRINTER_EMULATOR, "--link", link, "--record", record, "--status",
                         status, "--interval-ms", "50", "--hold", hold, "--group", "lp"},
                        {}, output)) {
        return false;
    }
    if (!PrivateCups::pollUntil([&] { return exists(link); })) return false;
    char path[PATH_MAX];
    // The link's target is the terminal device itself; owner and mode are set there, not on the
    // link.
    if (realpath(link.c_str(), path) == nullptr || !makePrinterDevice(path)) return false;
    device = path;
    uri = "echousb:" + device;
    return true;
}

bool EmulatedPrinter::holdData() {
    return holdEmulatedPrinter(hold, [this] { return readText(output); }) == 0;
}

bool EmulatedPrinter::sendStatus(const std::string &text) {
    // Non-blocking so that draining an empty device returns at once; O_NOCTTY keeps the terminal
    // from becoming this process's controlling terminal.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char unread[4096];
    while (read(fd, unread, sizeof unread) > 0) {
    }
    // The emulator reads the file afresh on each turn: it must never see
    // half of it.
    writeText(status + ".new", text);
    // rename replaces the file in one step within the same directory.
    bool sent = rename((status + ".new").c_str(), status.c_str()) == 0 && PrivateCups::pollUntil([&] {
                    int waiting = 0;
                    // FIONREAD counts the bytes waiting unread: "toner-low Toner is low\n" needs
                    // 23.
                    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(text.size());
                });
    close(fd);
    return sent;
}
