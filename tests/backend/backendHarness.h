// Test harness of the backend code: scratch directories, plug-in directories
// with a real bidihost behind them, PPD files, and a child process whose
// standard error and exit status the test reads.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Programs the tests run (paths in the build tree).
extern const char *const kBidihostScript;
extern const char *const kBidihostDefault;
extern const char *const kPrinterEmulator;
extern const char *const kPumpDriver;
extern const char *const kStallWrite;

// Name under which the tests' plug-in directories offer the host.
constexpr const char *kTestPlugin = "testplugin";
// Longest time a test waits for something that must happen.
constexpr int kWaitMs = 10000;

// Ignores SIGPIPE and installs a SIGALRM handler without the restart flag,
// as a backend does, so that the session's alarms cut calls short.
void installBackendSignals();

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
// Replaces path in one step (write a temporary file, rename it).
void replaceFile(const std::string &path, const std::string &text);
std::vector<std::string> readLines(const std::string &path);
// The lines of text, without their line ends.
std::vector<std::string> splitLines(const std::string &text);
// How many times needle occurs in text (overlapping ones too).
size_t countOf(const std::string &text, const std::string &needle);
// Bytes 0..255 repeating, with a twist per block so a shifted copy differs.
std::string patternBytes(size_t count);

// A fresh directory below /tmp, removed with its contents at the end.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// Points the scriptable model library of every host started from now on at
// an empty script and a call log in dir (through this process's environment).
struct ModelFiles {
    explicit ModelFiles(const ScratchDir &dir);
    std::string script, log;
};

// Makes dir/plugins with a link named kTestPlugin to program; returns the
// plug-in directory.
std::string makePluginDir(const ScratchDir &dir, const char *program);
// Writes a PPD naming kTestPlugin; interval < 0 leaves the interval line out.
std::string writePpd(const ScratchDir &dir, int interval);

// Polls until done() is true or timeoutMs pass; returns done().
template <typename Done>
bool waitUntil(Done done, int timeoutMs = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool waitForFile(const std::string &path, const std::string &needle, int timeoutMs = kWaitMs);

// When process pid is blocked in select (or pselect), its time limit in
// whole seconds; -1 when it is not blocked in one (or has no limit).
long selectWaitSeconds(pid_t pid);
// When process pid is blocked in a sleep, the whole seconds it asked for;
// -1 when it is not blocked in one.
long sleepWaitSeconds(pid_t pid);
// Waits until process pid is blocked in select, so that a signal sent now
// interrupts that wait; returns whether it got there.
bool waitUntilInSelect(pid_t pid, int timeoutMs = kWaitMs);
// The number of the system call process pid is blocked in; -1 when it is
// running or gone.
long blockedCallNumber(pid_t pid);

// Children of this process that have ended but were not collected.
int zombieCount();
// Children of parent (default: this process) that are still running.
std::vector<pid_t> liveChildren(pid_t parent = 0);

// The environment for a child: this process's, without the variables named
// in unsetEnv or set by setEnv, then setEnv ("NAME=value").
std::vector<std::string> childEnvironment(const std::vector<std::string> &setEnv,
                                          const std::vector<std::string> &unsetEnv);
// Pointers to the texts followed by a null pointer, as exec takes them; valid
// while texts is.
std::vector<char *> execList(std::vector<std::string> &texts);
// Initialises *attr for a child that starts with default signal actions and
// an empty mask, as the scheduler starts its filters and backends; the
// caller destroys it.
void initSchedulerSpawnAttr(posix_spawnattr_t *attr);
// Waits up to timeoutMs for child pid to end, and kills it (SIGKILL) when it
// does not; *status is its wait status. Returns whether it ended by itself.
bool reapChild(pid_t pid, int timeoutMs, int *status);

// A child process with its standard error gathered by a thread.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] with the environment of this process plus setEnv
    // ("NAME=value") minus unsetEnv, stdinFd as its standard input (-1:
    // /dev/null) and, when fd3 >= 0, that descriptor as its descriptor 3.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
               const std::vector<std::string> &unsetEnv, int stdinFd, int fd3 = -1);
    // Waits for the end; returns the exit status, or -1 (after killing the
    // child) when it did not end within timeoutMs, -2 when it was killed by
    // a signal.
    int wait(int timeoutMs = kWaitMs);
    void signal(int signalNumber);
    // Standard error so far (complete after wait).
    std::string errText();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int errFd_ = -1;
    struct Reader;
    Reader *reader_ = nullptr;
};
