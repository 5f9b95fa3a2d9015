/*
 * Runs a program as a child process whose standard output and error go to backend.out and
 * backend.err in a given directory, and whose standard input is a given descriptor or /dev/null.
 * The child's environment is this process's environment without the dropped variables, plus
 * setEnv. startStopped leaves the child stopped before execve, so that the caller can act on its
 * process id until resume(). wait() turns the ending into a single number, and runBackend chains
 * these steps for one run with text as the job.
 */
#include "tests/backend/flow/backendProgram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/deviceTree.h"

const char *const kEchoUsb = BACKEND_TEST_ECHOUSB;
const char *const kEchoParallel = BACKEND_TEST_ECHOPARALLEL;
const char *const kDeviceShim = BACKEND_TEST_DEVICE_SHIM;

namespace {

// Left out of a backend's environment unless the test sets them.
const std::vector<std::string> kDroppedVariables = {
    "PPD", "PRINTER", "DUPLINK_PLUGIN_DIR", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};

}  // namespace

BackendProcess::BackendProcess(const std::string &outputDir)
    : outPath_(outputDir + "/backend.out"), errPath_(outputDir + "/backend.err") {}

BackendProcess::~BackendProcess() {
    // A child that no wait() has collected is passed to reapChild with a zero timeout.
    if (pid_ > 0) wait(0);
}

bool BackendProcess::start(const std::string &program, const std::vector<std::string> &argv,
                           const std::vector<std::string> &setEnv, int stdinFd) {
    return spawn(program, argv, setEnv, stdinFd, false);
}

bool BackendProcess::startStopped(const std::string &program, const std::vector<std::string> &argv,
                                  const std::vector<std::string> &setEnv, int stdinFd) {
    return spawn(program, argv, setEnv, stdinFd, true);
}

// Sends SIGCONT to the child that startStopped left stopped on its own SIGSTOP.
void BackendProcess::resume() { signal(SIGCONT); }

bool BackendProcess::spawn(const std::string &program, const std::vector<std::string> &argv,
                           const std::vector<std::string> &setEnv, int stdinFd, bool stopped) {
    // The environment and argument arrays are built before fork, because the child may only make
    // async-signal-safe calls and so cannot allocate.
    std::vector<std::string> env = childEnvironment(setEnv, kDroppedVariables);
    std::vector<std::string> args = argv;
    std::vector<char *> envp = execList(env), argp = execList(args);

    int inputFd = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_TRUNC empties the output of an earlier run. O_CLOEXEC keeps these descriptors out of the
    // program, since dup2 clears that flag only on the copies at 0, 1 and 2.
    int outFd = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool opened = inputFd >= 0 && outFd >= 0 && errFd >= 0;
    if (opened) {
        // Only async-signal-safe calls in the child: the test may have threads.
        pid_ = fork();
        if (pid_ == 0) {
            // The child stops before it resets signals or calls execve. The parent's waitpid with
            // WUNTRACED below sees that stop.
            if (stopped) raise(SIGSTOP);
            sigset_t none;
            sigemptyset(&none);
            // The global ::signal is named because the member signal(int) would otherwise be
            // chosen. The calls for SIGKILL and SIGSTOP fail and are ignored.
            for (int s = 1; s < NSIG; s++) ::signal(s, SIG_DFL);  // as the scheduler starts a backend
            // An empty mask, so that signals blocked in the test process are not inherited by the
            // program.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // A failed dup2 exits with 127, as a failed execve does, so wait() reports 127 for
            // either.
            if (dup2(inputFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
            execve(program.c_str(), argp.data(), envp.data());
            _exit(127);
        }
    }
    // The parent closes only the descriptors it opened. A caller's stdinFd stays the caller's to
    // close.
    if (stdinFd < 0 && inputFd >= 0) close(inputFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    if (!opened || pid_ < 0) {
        pid_ = -1;
        return false;
    }
    int status = 0;
    // Reports failure if the child did not reach its stop, for example when it exited first.
    if (stopped && (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status))) return false;
    return true;
}

int BackendProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1000;
    int status = 0;
    bool ended = reapChild(pid_, timeoutMs, &status);
    // pid_ is cleared whatever the outcome, so a second wait() returns -1000 and the destructor
    // does nothing.
    pid_ = -1;
    if (!ended) return -1000;
    // Exit 3 gives 3. An end by SIGTERM (15) gives -15.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void BackendProcess::signal(int signalNumber) {
    if (pid_ > 0) kill(pid_, signalNumber);
}

std::string BackendProcess::out() const { return readFile(outPath_); }
std::string BackendProcess::err() const { return readFile(errPath_); }

BackendResult runBackend(const std::string &program, const std::vector<std::string> &argv,
                         const std::vector<std::string> &setEnv, const std::string &stdinText,
                         DeviceTree *tree) {
    ScratchDir dir;
    std::string input = dir.file("stdin");
    writeFile(input, stdinText);
    // If this open fails, fd is -1 and the program reads /dev/null instead.
    int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    BackendProcess process(dir.path);
    // Stays -1000 when the program could not be started.
    BackendResult result = {-1000, "", ""};
    if (tree != nullptr) {
        // The program is held stopped until its /proc directory has been made visible, so that it
        // sees that directory from its first instruction.
        if (process.startStopped(program, argv, setEnv, fd)) {
            tree->showProcess(process.pid());
            process.resume();
            result.status = process.wait();
        }
    } else if (process.start(program, argv, setEnv, fd)) {
        result.status = process.wait();
    }
    if (fd >= 0) close(fd);
    result.out = process.out();
    result.err = process.err();
    return result;
}
