/*
 * Implements the backend test helpers: file and text utilities, a temporary directory removed
 * recursively, environment setup for the scriptable model library, and process inspection through
 * /proc. The /proc readers report which system call a process is blocked in and read its
 * time-limit argument straight from its memory, so a test can check how long a backend waits.
 * ChildProcess starts a program with posix_spawn, default signal actions and an empty mask, a
 * chosen standard input and an optional descriptor 3. A thread drains the child's standard error
 * into a mutex-guarded string. wait reaps the child, killing it after the timeout, and then joins
 * that thread, so errText is complete only after wait.
 */
#include "tests/backend/backendHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// The process's environment, which childEnvironment walks entry by entry.
extern char **environ;

// Each path comes from a macro the build defines.
const char *const kBidihostScript = BACKEND_TEST_BIDIHOST_SCRIPT;
const char *const kBidihostDefault = BACKEND_TEST_BIDIHOST;
const char *const kPrinterEmulator = BACKEND_TEST_PRINTER_EMULATOR;
const char *const kPumpDriver = BACKEND_TEST_PUMP_DRIVER;
const char *const kStallWrite = BACKEND_TEST_STALL_WRITE;

namespace {

// Installed without SA_RESTART, this empty handler only makes a blocked call return EINTR when the
// alarm fires.
void onAlarm(int) {}

// Removes depth first, because rmdir only removes an empty directory. lstat keeps a symbolic link
// to a directory from being followed, so the link itself is unlinked. Errors are ignored, and a
// directory that cannot be opened still gets the rmdir attempt.
void removeTree(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat info;
            if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

}  // namespace

void installBackendSignals() {
    // With SIGPIPE ignored, a write to a closed pipe returns EPIPE instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Zero-initialised, so sa_flags is 0 and SA_RESTART is not set.
    struct sigaction action = {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

std::string readFile(const std::string &path) {
    // A missing or unreadable file yields an empty string, which the /proc readers and waitForFile
    // treat as "not there" or "not yet".
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void replaceFile(const std::string &path, const std::string &text) {
    // rename within one directory replaces path in a single step, so a concurrent reader sees
    // either the old text or the new one, never a half-written file.
    writeFile(path + ".new", text);
    EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

size_t countOf(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // Searching again from at + 1 counts overlapping matches, so "aaa" holds "aa" twice. An empty
    // needle matches at every position, including the end, so it gives text.size() + 1.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
    return count;
}

std::vector<std::string> readLines(const std::string &path) { return splitLines(readFile(path)); }

std::string patternBytes(size_t count) {
    std::string bytes(count, '\0');
    // The period of 251 shifts the pattern against the 256-byte cycle. Bytes 0..250 equal i, and
    // byte 251 is (251 + 1) & 0xFF = 252 rather than 251.
    for (size_t i = 0; i < count; i++) bytes[i] = static_cast<char>((i + i / 251) & 0xFF);
    return bytes;
}

ScratchDir::ScratchDir() {
    // mkdtemp fills in the XXXXXX in place. On failure path stays empty and the destructor removes
    // nothing.
    char name[] = "/tmp/backendtest.XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
}

ScratchDir::~ScratchDir() {
    if (!path.empty()) removeTree(path);
}

// setenv with overwrite 1 replaces earlier values, and hosts started later inherit them. The
// script is created empty so that it exists before any host reads it.
ModelFiles::ModelFiles(const ScratchDir &dir) : script(dir.file("script")), log(dir.file("log")) {
    writeFile(script, "");
    setenv("BIDI_MODEL_SCRIPT", script.c_str(), 1);
    setenv("BIDI_MODEL_LOG", log.c_str(), 1);
}

// Failures of mkdir and symlink are ignored. On a second call with the same dir, the directory and
// the first link are already there and stay as they are.
std::string makePluginDir(const ScratchDir &dir, const char *program) {
    std::string plugins = dir.file("plugins");
    mkdir(plugins.c_str(), 0755);
    symlink(program, (plugins + "/" + kTestPlugin).c_str());
    return plugins;
}

// writePpd(dir, 5) gives the PPD-Adobe, ModelName and duplinkPlugin "testplugin" lines plus
// duplinkReadInterval "5". An interval of 0 still writes the interval line.
std::string writePpd(const ScratchDir &dir, int interval) {
    std::string text = "*PPD-Adobe: \"4.3\"\n*ModelName: \"Test\"\n";
    text += std::string("*duplinkPlugin: \"") + kTestPlugin + "\"\n";
    if (interval >= 0) text += "*duplinkReadInterval: \"" + std::to_string(interval) + "\"\n";
    std::string path = dir.file("test.ppd");
    writeFile(path, text);
    return path;
}

// Rereads the whole file on each 5 ms poll, so needle is found wherever it appears.
bool waitForFile(const std::string &path, const std::string &needle, int timeoutMs) {
    return waitUntil([&] { return readFile(path).find(needle) != std::string::npos; }, timeoutMs);
}

namespace {

// The number of the system call that pid is blocked in, or -1, and its
// first six arguments. /proc/PID/syscall holds the number, then the
// arguments in hex.
long blockedCall(pid_t pid, unsigned long arguments[6]) {
    // The file reads like "7 0x3 0x7ffd..." for a blocked call. strtoul with base 16 accepts the
    // 0x prefix, and a missing field gives 0. A process running in user space shows -1 followed by
    // its stack and program counter, so that case also yields -1.
    std::stringstream fields(readFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    if (!(fields >> number)) return -1;  // "running", or no such process
    for (int i = 0; i < 6; i++) {
        std::string argument;
        fields >> argument;
        arguments[i] = strtoul(argument.c_str(), nullptr, 16);
    }
    return number;
}

bool isSelect(long number) {
#ifdef SYS_select
    if (number == SYS_select) return true;
#endif
    return number == SYS_pselect6;
}

// The long at address in the memory of pid, or -1. Time limits of both
// kinds start with their seconds as a long; the kernel writes a limit back
// only when the call returns.
long readLongOf(pid_t pid, unsigned long address) {
    if (address == 0) return -1;
    // Any failure to open /proc/PID/mem gives -1.
    int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return -1;
    long value = -1;
    // With pread, the target address serves as the file offset into that process's memory. A short
    // read or an error gives -1.
    if (pread(memory, &value, sizeof value, static_cast<off_t>(address)) != sizeof value) value = -1;
    close(memory);
    return value;
}

}  // namespace

// The limit is a struct timeval pointer for select and a struct timespec pointer for pselect6.
// Both begin with the seconds, and a null pointer (no limit) gives -1 through readLongOf.
long selectWaitSeconds(pid_t pid) {
    // Both calls take the time limit as the fifth argument.
    unsigned long arguments[6];
    if (!isSelect(blockedCall(pid, arguments))) return -1;
    return readLongOf(pid, arguments[4]);
}

long sleepWaitSeconds(pid_t pid) {
    unsigned long arguments[6];
    long number = blockedCall(pid, arguments);
    // clock_nanosleep takes its request as the third argument (after clock and flags), while
    // nanosleep takes it as the first.
    if (number == SYS_clock_nanosleep) return readLongOf(pid, arguments[2]);
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) return readLongOf(pid, arguments[0]);
#endif
    return -1;
}

bool waitUntilInSelect(pid_t pid, int timeoutMs) {
    unsigned long arguments[6];
    // Succeeds as soon as one poll finds select or pselect6. Polls are 5 ms apart.
    return waitUntil([&] { return isSelect(blockedCall(pid, arguments)); }, timeoutMs);
}

void initSchedulerSpawnAttr(posix_spawnattr_t *attr) {
    // The full default set resets every signal to SIG_DFL in the child, including the SIGPIPE that
    // installBackendSignals ignores, which the child would otherwise inherit as ignored. The flags
    // make posix_spawn apply both the defaults and the empty mask.
    posix_spawnattr_init(attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

long blockedCallNumber(pid_t pid) {
    unsigned long arguments[6];
    return blockedCall(pid, arguments);
}

namespace {

// (pid, state) of every child of parent.
std::vector<std::pair<pid_t, std::string>> children(pid_t parent) {
    // Non-process entries such as "self" or files have no readable stat, so the ')' test skips
    // them.
    std::vector<std::pair<pid_t, std::string>> found;
    std::string mine = std::to_string(parent);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent *entry = readdir(proc)) {
        std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        // The command name is in parentheses and may contain spaces or ')', so the fields are
        // taken after the last ')'. For "123 (a b) S 456 ...", the state is "S" and the parent is
        // "456".
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::stringstream fields(stat.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        // Compared as text. Only direct children match, so grandchildren need their own parent's
        // pid.
        if (parent == mine) found.push_back({atoi(entry->d_name), state});
    }
    closedir(proc);
    return found;
}

}  // namespace

int zombieCount() {
    int count = 0;
    // State "Z" marks a zombie, and the bool adds 1.
    for (const auto &child : children(getpid())) count += child.second == "Z";
    return count;
}

std::vector<pid_t> liveChildren(pid_t parent) {
    std::vector<pid_t> pids;
    // A parent of 0 or below means this process.
    for (const auto &child : children(parent > 0 ? parent : getpid())) {
        if (child.second != "Z") pids.push_back(child.first);
    }
    return pids;
}

// Any variable named in unsetEnv or set by setEnv is dropped, and setEnv's entries are then
// appended in order. With PATH=/bin and HOME=/root, setEnv {"HOME=/tmp"} and unsetEnv {"PATH"}
// give {"HOME=/tmp"}.
std::vector<std::string> childEnvironment(const std::vector<std::string> &setEnv,
                                          const std::vector<std::string> &unsetEnv) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string &unset : unsetEnv) dropped = dropped || unset == name;
        for (const std::string &set : setEnv) dropped = dropped || set.substr(0, set.find('=')) == name;
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), setEnv.begin(), setEnv.end());
    return env;
}

std::vector<char *> execList(std::vector<std::string> &texts) {
    std::vector<char *> list;
    // &text[0] gives a writable pointer. The pointers stay valid only while no string in texts is
    // changed or destroyed.
    for (std::string &text : texts) list.push_back(&text[0]);
    list.push_back(nullptr);
    return list;
}

bool reapChild(pid_t pid, int timeoutMs, int *status) {
    // Polls with WNOHANG. On timeout, SIGKILL and a blocking waitpid still collect the child, so
    // no zombie is left.
    bool ended = waitUntil([&] { return waitpid(pid, status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
    }
    return ended;
}

// Owned through reader_. The lock guards text between the reading thread and errText.
struct ChildProcess::Reader {
    std::thread thread;
    std::mutex lock;
    std::string text;
};

ChildProcess::~ChildProcess() {
    // A timeout of 0 reaps a child that has already ended, and kills and reaps one that is still
    // running. The thread is joined before Reader is freed.
    if (pid_ > 0) wait(0);
    if (reader_ != nullptr) {
        if (reader_->thread.joinable()) reader_->thread.join();
        delete reader_;
    }
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
                         const std::vector<std::string> &unsetEnv, int stdinFd, int fd3) {
    // env and argvCopy must outlive posix_spawn, because envp and args point into them.
    std::vector<std::string> env = childEnvironment(setEnv, unsetEnv);
    std::vector<std::string> argvCopy = argv;
    std::vector<char *> envp = execList(env), args = execList(argvCopy);

    int errPipe[2];
    // O_CLOEXEC keeps both pipe ends out of the child's exec. Only the dup2 onto descriptor 2
    // survives, since dup2 clears the flag on the new descriptor.
    if (pipe2(errPipe, O_CLOEXEC) < 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    } else {
        // The child reads /dev/null instead of the test's own standard input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawnattr_t attr;
    initSchedulerSpawnAttr(&attr);
    // args[0] is used as a path, with no PATH search.
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must close its write end, or the reader would never see end of file. Even so, the
    // reader ends only after the child and any descendant that kept descriptor 2 have closed it.
    close(errPipe[1]);
    if (rc != 0) {
        close(errPipe[0]);
        pid_ = -1;
        return false;
    }
    errFd_ = errPipe[0];
    reader_ = new Reader();
    // The lambda captures plain copies, so it never touches this object.
    Reader *reader = reader_;
    int fd = errFd_;
    reader_->thread = std::thread([reader, fd] {
        char buffer[4096];
        ssize_t n;
        // EINTR from the SIGALRM handler, installed without restart, resumes the read. Zero (end
        // of file) or any other error ends the loop.
        while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n <= 0) continue;
            std::lock_guard<std::mutex> guard(reader->lock);
            reader->text.append(buffer, n);
        }
        close(fd);
    });
    return true;
}

int ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    int status = 0;
    bool ended = reapChild(pid_, timeoutMs, &status);
    // pid_ is cleared before the join, so a later wait, signal or destructor does not act on a
    // reaped pid.
    pid_ = -1;
    if (reader_ != nullptr && reader_->thread.joinable()) reader_->thread.join();
    if (!ended) return -1;
    // exit(3) gives 3, and death by a signal such as SIGTERM gives -2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

void ChildProcess::signal(int signalNumber) {
    // After wait, pid_ is -1 and this call does nothing.
    if (pid_ > 0) kill(pid_, signalNumber);
}

std::string ChildProcess::errText() {
    if (reader_ == nullptr) return "";
    std::lock_guard<std::mutex> guard(reader_->lock);
    // Returns a copy taken under the lock.
    return reader_->text;
}
