// Harness of the printer application's tests: the printer emulator on a
// pseudo-terminal, zorvane-printer-app's server with a model PPD naming the
// build's vector driver and filter, its sub-commands, ipptool, documents made
// with Ghostscript, and plain HTTP requests to its web pages.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/backend/backendHarness.h"

extern const char *const kPrinterApp;
extern const char *const kAppFilter;
extern const char *const kAppDriver;

// The port the program listens on by default (each test has a loopback of
// its own).
constexpr int kAppPort = 8632;
constexpr const char *kQueue = "office";

struct CommandResult {
    int status = -1;  // exit status; -1 when it could not run or was killed
    std::string out, err;
};

// A file of tests/printerapp/fixtures (ipptool tests).
std::string fixture(const std::string &name);

// Runs argv to its end (at most timeoutMs) with extra environment, in
// directory cwd (empty: this process's).
CommandResult runCommand(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv = {},
                         int timeoutMs = 60000, const std::string &cwd = "");

// The response to "GET path" on the program's port: status line, headers
// and body; empty when it cannot be reached.
std::string httpGet(const std::string &path, int port = kAppPort);

// Makes a document of pages pages with Ghostscript from a small PostScript
// program: "pdf", "ps", "jpeg", "pwg-sgray8", "pwg-black1" (resolution dpi);
// strokes: extra boxes on each page, for large printer data. Returns 0, or
// -1.
// paper: "a4", "letter" or "4x6" (inches).
int makeDocument(const std::string &path, const std::string &kind, int pages, int dpi = 300, int strokes = 0,
                 const std::string &paper = "a4");

class AppFixture {
public:
    // Mounts a private /run (the program's socket), starts the emulator.
    bool startPrinter(const ScratchDir &dir);
    // Starts the server with the test's model PPD and state file; waits until
    // it answers on its port and socket.
    bool startServer(const std::vector<std::string> &extra = {});
    // Ends the server through its "shutdown" sub-command and waits for it.
    bool stopServer();
    // Adds the queue on the emulated printer.
    bool addQueue(const std::string &name = kQueue);
    // Runs a sub-command of the program.
    CommandResult app(const std::vector<std::string> &args);
    // ipptool against the queue (or path) with args before the URI and the
    // test files after it.
    CommandResult ipptool(const std::vector<std::string> &before, const std::vector<std::string> &files,
                          const std::string &resource = std::string("/ipp/print/") + kQueue,
                          const std::string &cwd = "");
    // The value text ipptool shows for attribute name in a
    // Get-Printer-Attributes (printer) or Get-Job-Attributes (job > 0)
    // reply; empty when absent.
    std::string printerAttribute(const std::string &name);
    std::string jobAttribute(int job, const std::string &name);
    // Submits a file to the queue with Print-Job; returns the job id or -1.
    int printFile(const std::string &path, const std::string &format);
    // Waits until job is in one of the final states; returns its state.
    std::string waitJobDone(int job, int timeoutMs = 60000);
    // Processes below the server now, as "pid comm".
    std::vector<std::string> serverDescendants();
    void stopPrinter();
    // The server's last log lines (for failure messages).
    std::string serverLogTail(size_t lines = 40);
    ~AppFixture();

    std::string dirPath, ppd, record, status, hold, link, uri, stateFile, spool;
    ChildProcess emulator;
    // The running server; a restart makes a new one.
    std::unique_ptr<ChildProcess> server = std::make_unique<ChildProcess>();
};
