#include "tests/backend/flow/backendProgram.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/backend/backendHarness.h"

extern char **environ;

const char *const kEchoUsb = BACKEND_TEST_ECHOUSB;
const char *const kEchoParallel = BACKEND_TEST_ECHOPARALLEL;
const char *const kDeviceShim = BACKEND_TEST_DEVICE_SHIM;

namespace {

constexpr const char *kDroppedVariables[] = {"PPD",    "PRINTER", "DUPLINK_PLUGIN_DIR", "LC_ALL",
                                             "LC_MESSAGES", "LANG", "LANGUAGE"};

std::string variableName(const std::string &entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

BackendProcess::BackendProcess(const std::string &outputDir)
    : outPath_(outputDir + "/backend.out"), errPath_(outputDir + "/backend.err") {}

BackendProcess::~BackendProcess() {
    if (pid_ > 0) wait(0);
}

bool BackendProcess::start(const std::string &program, const std::vector<std::string> &argv,
                           const std::vector<std::string> &setEnv, int stdinFd) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string name = variableName(*e);
        bool dropped = false;
        for (const char *drop : kDroppedVariables) dropped = dropped || name == drop;
        for (const std::string &set : setEnv) dropped = dropped || variableName(set) == name;
        if (!dropped) env.push_back(*e);
    }
    env.insert(env.end(), setEnv.begin(), setEnv.end());
    std::vector<std::string> args = argv;
    std::vector<char *> envp, argp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    for (std::string &a : args) argp.push_back(&a[0]);
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Default signal actions and an empty mask, as the scheduler starts a backend.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

int BackendProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1000;
    int status = 0;
    bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (!ended) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void BackendProcess::signal(int signalNumber) {
    if (pid_ > 0) kill(pid_, signalNumber);
}

std::string BackendProcess::out() const { return readFile(outPath_); }
std::string BackendProcess::err() const { return readFile(errPath_); }

BackendResult runBackend(const std::string &program, const std::vector<std::string> &argv,
                         const std::vector<std::string> &setEnv, const std::string &stdinText) {
    ScratchDir dir;
    std::string input = dir.file("stdin");
    writeFile(input, stdinText);
    int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    BackendProcess process(dir.path);
    BackendResult result = {-1000, "", ""};
    if (process.start(program, argv, setEnv, fd)) result.status = process.wait();
    if (fd >= 0) close(fd);
    result.out = process.out();
    result.err = process.err();
    return result;
}
