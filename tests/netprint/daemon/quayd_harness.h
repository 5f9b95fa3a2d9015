// Runs the real quayd and talks to it over loopback TCP; finds its listening
// sockets and children through /proc.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/netprint/spool_process.h"

namespace nptest {

// The ports quayd listens on in the sandbox, whose services database lists
// neither service, and the directory set_up_road fills for its PATH.
inline constexpr int kQuaydPrintPort = 22222;
inline constexpr int kQuaydStatusPort = 22223;
inline constexpr char kRoadBin[] = "/tmp/bin";

// Paths of the programs under test and of the recording stand-in.
const char *quayd_program();
const char *quayd_output_program();
const char *quayd_status_program();
const char *record_child_program();
const char *quayd_jobs_program();
// The LD_PRELOAD shim that makes quayd's accept4 fail or logs it.
const char *accept_shim_library();

// Makes `bin` with the programs quayd starts (quayd-spool and the output
// and status stand-ins) and configures printer lp1 on the device file
// `target`, created empty. False when a step fails.
bool set_up_road(const std::string &bin, const std::string &target);

// A running quayd: standard input /dev/null, standard output and error into
// one file. The test process becomes a subreaper, so children the daemon
// leaves behind come to it. The destructor ends the daemon and every
// process below it by pid, in an order a daemon that restarts its children
// cannot undo (processTreeEnd), then the children it left when it ended
// before; a process of it still left after that fails the test.
class QuaydProcess {
public:
    // `path` is the daemon's PATH, `cwd` its working directory; `env` adds
    // NAME=VALUE entries to the test's environment. With `error_fd`, its
    // standard error is that descriptor instead of the output file.
    QuaydProcess(const std::string &path, const std::string &cwd, const std::vector<std::string> &env = {},
                 int error_fd = -1);
    // The same, run as the service account `account` (its group the same
    // number, no supplementary groups) from the copy of quayd at `program`,
    // which that account must be able to reach.
    QuaydProcess(const std::string &path, const std::string &cwd, const std::vector<std::string> &env,
                 uid_t account, const std::string &program, int error_fd = -1);
    ~QuaydProcess();
    QuaydProcess(const QuaydProcess &) = delete;
    QuaydProcess &operator=(const QuaydProcess &) = delete;

    pid_t pid() const { return pid_; }
    // True once both ports are in the listening state (false if it exited).
    bool wait_listening(int print_port, int status_port, int timeout_ms = 5000);
    // Exit status, or -1 when it has not exited in time or was killed.
    int wait_exit(int timeout_ms = 5000);
    // SIGTERM, then the exit status as wait_exit gives it.
    int terminate(int timeout_ms = 5000);
    // Everything it wrote on standard output and standard error.
    std::string output() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_path_;
    std::vector<pid_t> known_;  // the test's own children, started before
    // Whether this process collects what quayd leaves running (a
    // subreaper); qemu-user refuses that, and then quayd's children as
    // they were when it was asked to stop are ended by pid instead.
    bool subreaper_ = false;
    std::vector<pid_t> children_at_stop_;
};

// (address, port) of every IPv4 TCP socket in the listening state, address
// in host byte order (0 for the wildcard address).
std::set<std::pair<unsigned, int>> listening_sockets();

// Connections waiting in the accept queue of the listening TCP socket on
// `port`, or -1 when nothing listens there.
int accept_queue(int port);

// One call of accept4 as the accept shim logged it.
struct AcceptCall {
    long long ns;  // CLOCK_MONOTONIC, as the call returned
    int result;    // the descriptor, or -errno
};
std::vector<AcceptCall> read_accept_log(const std::string &path);

// Exit status of the child `pid` within `timeout_ms`, or -1 when it ended
// by a signal or had to be killed (and collected) for not ending in time.
int wait_child(pid_t pid, int timeout_ms = 5000);

// Process ids whose parent is `parent`; with `name`, only those whose
// command name ("/proc/PID/comm") it is.
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> children_of(pid_t parent, const std::string &name);

// The last argument of process `pid` ("/proc/PID/cmdline"), or "". The
// last, not the second: a program started through qemu-user's binfmt
// registration (the emulated test runs of a cross build) has the emulator
// and its own path before its arguments.
std::string last_argument_of(pid_t pid);

// The running quayd-output processes of `quayd`, by printer (their one
// argument).
std::map<std::string, pid_t> outputs_of(const QuaydProcess &quayd);

// Names of the descriptors a process has open (as "/proc/PID/fd" lists them),
// each with the target of its link, "FD -> TARGET".
std::vector<std::string> open_descriptors(pid_t pid);

// Polls `done` every 10 ms for up to `timeout_ms`; its last result.
template <class F>
bool eventually(F done, int timeout_ms = 5000) {
    for (int waited = 0;; waited += 10) {
        if (done()) return true;
        if (waited >= timeout_ms) return false;
        timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// A loopback TCP connection to quayd.
class Client {
public:
    // Connects from the loopback address `source`: the sandbox's loopback
    // takes all of 127.0.0.0/8, so tests can be several clients.
    // With `receive_buffer`, the socket's receive buffer is set that small
    // before connecting, so the window it offers stays tiny.
    explicit Client(int port, const char *source = "127.0.0.1", int receive_buffer = 0);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return sock_ >= 0; }
    int fd() const { return sock_; }
    bool send(const std::string &bytes);
    // One HTTP response; false when the connection closed or stalled first.
    bool read_reply(HttpReply *reply, int timeout_ms = 5000);
    // Everything until the peer closes (or the time limit).
    std::string read_to_end(int timeout_ms = 5000);
    // True when the peer has closed the connection (nothing is read).
    bool peer_closed();
    // Closes with a reset instead of an orderly shutdown.
    void abort();

private:
    bool fill(int timeout_ms);

    int sock_ = -1;
    std::string buffered_;
};

// The first `tries` times (ns, one a line) in the file `record`, as the
// fault shim's open-log writes them, checked to be each at least twice as
// far apart as the last two, from `first_ms`: "" when they are, else the
// tries that came too soon.
std::string short_waits(const std::string &record, int tries, long long first_ms);

// Sends one Print-Job for `printer` on a new connection to the print port
// and returns the IPP status of the reply, or -1 when there was none.
int print_job_status(const std::string &printer, const std::string &document, int timeout_ms = 60000);

// `output` without quayd's start and stop lines ("quayd: started: ...",
// "quayd: stopped ..."), which frame every run: what else it logged.
std::string without_start_stop(const std::string &output);

// The lines of `output` that begin with `prefix` ("quayd: " for the
// daemon's own log), without their line ends.
std::vector<std::string> lines_of(const std::string &output, const std::string &prefix);

// One line of the recording stand-in's record file, split into its fields.
struct Record {
    std::vector<std::string> argv;
    pid_t pid = 0;
    pid_t ppid = 0;
    bool default_signals = false;
    std::vector<std::string> fds;  // "FD:KIND:INODE"
};
std::vector<Record> read_records(const std::string &path);

}  // namespace nptest
