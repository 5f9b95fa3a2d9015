// A CUPS scheduler of the test's own: cupsd with its configuration, spool,
// state and log directories below one directory, listening on a local socket
// only, and the CUPS commands (lpadmin, lp, lpstat, ...) run against it.
// Self-contained, so that tests of every program family can use it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct CupsCommandResult {
    int status;  // exit status; -1 when it could not run or was killed
    std::string out, err;
};

struct PrivateCupsOptions {
    // Programs copied into the scheduler's private backend and filter
    // directories as (source file, name); the scheduler runs only
    // programs owned by root and not writable by others. Both are mode
    // 0755, so the scheduler runs them as its user lp.
    std::vector<std::pair<std::string, std::string>> backends;
    std::vector<std::pair<std::string, std::string>> filters;
    // Backends and filters of the installed CUPS also offered (e.g. "ipp",
    // "pstops"), linked from /usr/lib/cups.
    std::vector<std::string> systemBackends;
    std::vector<std::string> systemFilters;
    // Non-empty: the scheduler's ServerBin as it is (for example an
    // installed /usr/lib/cups); the lists above are then not used.
    std::string serverBin;
    // Extra lines of cups-files.conf and cupsd.conf.
    std::vector<std::string> filesConf;
    std::vector<std::string> cupsdConf;
    // Environment the scheduler passes to its children ("NAME=value").
    std::vector<std::string> setEnv;
};

class PrivateCups {
public:
    // Everything the scheduler writes stays below dir, which must exist.
    explicit PrivateCups(const std::string &dir);
    ~PrivateCups();
    PrivateCups(const PrivateCups &) = delete;
    PrivateCups &operator=(const PrivateCups &) = delete;

    // Starts cupsd and waits until it answers; false on any failure.
    bool start(const PrivateCupsOptions &options = {});
    // Stops cupsd (SIGTERM) and collects it; also done by the destructor.
    void stop();
    // Runs a CUPS command (found in /usr/bin or /usr/sbin) against this
    // scheduler, to its end.
    CupsCommandResult run(const std::vector<std::string> &argv, const std::string &stdinText = "");
    // Polls done() every 100 ms until it is true or timeoutMs pass.
    template <typename Done>
    static bool pollUntil(Done done, int timeoutMs = 20000) {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            if (done()) return true;
            pause100ms();
        }
        return done();
    }
    // True once no job of the queue is left pending or printing.
    bool queueEmpty(const std::string &queue);
    // The IPP job-state keyword of job id ("completed", "aborted", ...), as
    // the scheduler reports it; empty when unknown.
    std::string jobState(int id);

    std::string errorLog() const;
    std::string pageLog() const;
    std::string socket() const { return root_ + "/cups.sock"; }
    std::string root() const { return root_; }
    pid_t pid() const { return pid_; }

private:
    static void pause100ms();
    std::string root_;
    pid_t pid_ = -1;
};

// The text of a file; empty when it cannot be read.
std::string privateCupsReadFile(const std::string &path);
