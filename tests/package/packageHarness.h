// Test harness of the installed package: commands run to their end with
// their output gathered, background processes ended by their pid, and the
// package file and its listing.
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

// True once something accepts TCP connections on 127.0.0.1:port.
bool acceptsOn(int port);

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
