// Runs echousb and echoparallel as the scheduler does: argv[0] the device
// URI, the job on standard input or in a file, PPD and PRINTER in the
// environment; the test reads standard output, standard error and the exit
// status. Output goes to files, so the test process stays single-threaded
// (DeviceTree needs that).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

extern const char *const kEchoUsb;
extern const char *const kEchoParallel;
extern const char *const kDeviceShim;

// Exit status of a program that a signal ended: minus the signal number.
class BackendProcess {
public:
    explicit BackendProcess(const std::string &outputDir);
    ~BackendProcess();
    BackendProcess(const BackendProcess &) = delete;
    BackendProcess &operator=(const BackendProcess &) = delete;

    // Starts program with argv (argv[0] as given, e.g. the device URI), the
    // environment of this process without PPD, PRINTER, DUPLINK_PLUGIN_DIR
    // and the locale variables, plus setEnv ("NAME=value"), and stdinFd as
    // standard input (-1: /dev/null).
    bool start(const std::string &program, const std::vector<std::string> &argv,
               const std::vector<std::string> &setEnv = {}, int stdinFd = -1);
    // The same, but the program stops before it is executed, so that the
    // test can prepare for its process id; resume() lets it run.
    bool startStopped(const std::string &program, const std::vector<std::string> &argv,
                      const std::vector<std::string> &setEnv = {}, int stdinFd = -1);
    void resume();
    // Waits for the end. Returns the exit status, minus the signal number
    // when a signal ended it, or -1000 (after killing it) on timeout.
    int wait(int timeoutMs = 10000);
    void signal(int signalNumber);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    bool spawn(const std::string &program, const std::vector<std::string> &argv,
               const std::vector<std::string> &setEnv, int stdinFd, bool stopped);
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
};

struct BackendResult {
    int status;
    std::string out, err;
};

class DeviceTree;

// Runs program to its end with the job on standard input (the text given).
// With a tree that covers /proc, the tree is made to show the program's own
// process directory first (the sanitizers' leak check reads it by number).
BackendResult runBackend(const std::string &program, const std::vector<std::string> &argv,
                         const std::vector<std::string> &setEnv = {}, const std::string &stdinText = "",
                         DeviceTree *tree = nullptr);
