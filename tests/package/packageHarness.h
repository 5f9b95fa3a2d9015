// Test harness of the installed package: commands run to their end with
// their output gathered, background processes ended by their pid, the
// package file and its listing, and the printers and jobs the tests print
// with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct CommandResult {
    int status;  // exit status; -1 when it could not run or was killed by a signal
    std::string out, err;
};

// Runs argv (argv[0] a path, or a name searched on PATH) to its end with
// this process's environment plus setEnv ("NAME=value"), standard input
// from /dev/null.
CommandResult runCommand(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv = {});

// A process that runs beside the test, its standard output and error in a
// file; ended (SIGTERM, then SIGKILL) and collected by stop() or the
// destructor.
class Background {
public:
    Background() = default;
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
               const std::string &outputFile);
    // Ends it and every process below it (processTreeEnd: SIGTERM, after
    // 10 s SIGKILL) and collects it; its exit status, -1 after a kill.
    int stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A fresh directory below /tmp, removed with its contents at the end.
struct Scratch {
    Scratch();
    ~Scratch();
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

std::string readText(const std::string &path);
void writeText(const std::string &path, const std::string &text);
bool exists(const std::string &path);
bool isDirectory(const std::string &path);
std::vector<std::string> lines(const std::string &text);
bool contains(const std::string &text, const std::string &part);

// One entry of a package's data: its type as tar lists it ('d' directory,
// '-' file, 'l' link), its mode bits and its absolute path.
struct PackageEntry {
    char type;
    unsigned mode;
    std::string path;
};
// The newest .deb in dir, or "" when there is none.
std::string newestDeb(const std::string &dir);
// What the package installs, from dpkg-deb -c.
std::vector<PackageEntry> packageEntries(const std::string &deb);

// The model as CUPS lists it, and a PostScript job of two pages.
inline constexpr const char kTestModel[] = "Zorvane Demo Printer";
extern const char kTestJob[];

// The model's PPD name in the output of lpinfo -m, or "".
std::string listedModel(const std::string &lpinfoList);

// A printer device as the system makes them: root:lp 0660.
bool makePrinterDevice(const std::string &path);

// Print-Job of file to the printer of a quayd that listens on this
// machine's loopback, sent with CUPS's ipptool.
CommandResult printToQuayd(const std::string &printer, const std::string &file);

// What a reader of the FIFO at path gets, once it holds size bytes or
// 60 seconds have passed.
std::string readFifo(const std::string &path, size_t size);

// The lines of text that begin with start.
int countRecords(const std::string &text, const std::string &start);

// The printer emulator on a pseudo-terminal, which records what it receives
// and sends status text while it prints.
struct EmulatedPrinter {
    // Starts it with its files in dir; false on any failure.
    bool start(const Scratch &dir);
    Background emulator;
    // Makes text the printer's next status: what earlier status nobody read
    // is taken off the device first, so that the next reader gets text
    // alone. Returns once it waits unread on the device; false when it does
    // not arrive.
    bool sendStatus(const std::string &text);
    // Makes the printer take no data, once the emulator says it holds;
    // false when it does not.
    bool holdData();
    // device: the terminal's printer side, root:lp 0660; uri: echousb's URI
    // of it. While the file hold exists the printer takes no data but
    // reports status.
    std::string record, device, uri, hold, status;
    std::string output;  // what the emulator writes to standard output and error
};
