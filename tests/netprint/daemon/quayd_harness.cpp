/*
 * Starts quayd as a service manager would, in a forked child with only standard descriptors, a
 * chosen PATH and its output captured in one file, and ends it together with everything it
 * started. A snapshot of this process's children taken before the fork, plus the subreaper
 * setting, lets the destructor tell quayd's leftovers from the test's own processes. The remaining
 * helpers read /proc for listening sockets, accept queues, children and descriptors. Client is a
 * loopback TCP client whose buffer lets read_reply split HTTP replies by Content-Length. Small
 * parsers turn record files and retry timestamps into checks.
 */
#include "tests/netprint/daemon/quayd_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/common/processTree.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace nptest {

// Each returns a path fixed when the suite is built, through a macro.
const char *quayd_program() { return QUAYD_PROGRAM; }
const char *quayd_output_program() { return QUAYD_OUTPUT_PROGRAM; }
const char *quayd_status_program() { return QUAYD_STATUS_PROGRAM; }
const char *record_child_program() { return RECORD_CHILD_PROGRAM; }

// Steps stop at the first failure and leave earlier ones in place; mkdir fails if `bin` already
// exists, so each test needs a fresh directory.
bool set_up_road(const std::string &bin, const std::string &target) {
    return mkdir(bin.c_str(), 0755) == 0 && symlink(spool_program(), (bin + "/quayd-spool").c_str()) == 0 &&
           symlink(quayd_output_program(), (bin + "/quayd-output").c_str()) == 0 &&
           symlink(quayd_status_program(), (bin + "/quayd-status").c_str()) == 0 &&
           write_file("/etc/quayd.conf", "lp1 " + target + " A4 office\n") && write_file(target, "");
}
const char *accept_shim_library() { return ACCEPT_SHIM_LIBRARY; }
const char *quayd_jobs_program() { return QUAYD_JOBS_PROGRAM; }

namespace {

// Shared by every QuaydProcess and truncated on each start, so output() shows only the latest run.
constexpr char kOutputFile[] = "/tmp/quayd.output";

// How long a process of the suite may take to end on SIGTERM before it is
// killed.
constexpr int kStopMs = 5000;

}  // namespace

// Account 0 means the child keeps this process's identity; the program is quayd itself.
QuaydProcess::QuaydProcess(const std::string &path, const std::string &cwd,
                           const std::vector<std::string> &env, int error_fd)
    : QuaydProcess(path, cwd, env, 0, quayd_program(), error_fd) {}

// known_ holds this process's children before the fork, so later ones can be recognised as quayd's
// leftovers.
QuaydProcess::QuaydProcess(const std::string &path, const std::string &cwd,
                           const std::vector<std::string> &env, uid_t account, const std::string &program,
                           int error_fd)
    : output_path_(kOutputFile), known_(processChildren(getpid())) {
    // Writes to a closed socket then fail with EPIPE instead of killing the test; the child
    // restores the default at once, since an ignored signal stays ignored across exec.
    signal(SIGPIPE, SIG_IGN);
    // As a subreaper, descendants orphaned when quayd exits are reparented here rather than to
    // init; the result decides whether terminate must list children beforehand.
    subreaper_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    pid_ = fork();
    if (pid_ == 0) {
        signal(SIGPIPE, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(kOutputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit code 127 on any setup failure, which wait_listening sees as quayd ending early.
        if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        // Without a separate error_fd, stderr lands in the output file together with stdout.
        dup2(error_fd >= 0 ? error_fd : out, 2);
        // Only the standard descriptors, as a service manager starts it.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        setenv("PATH", path.c_str(), 1);
        // Applied after PATH, so an entry of `env` naming PATH overrides it.
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        // Groups, then gid, then uid: once the uid is dropped the process can no longer change its
        // gid or groups.
        if (account != 0 && (setgroups(0, nullptr) != 0 || setgid(account) != 0 || setuid(account) != 0)) {
            _exit(127);
        }
        execl(program.c_str(), "quayd", static_cast<char *>(nullptr));
        _exit(127);
    }
}

// status_ of -1 means quayd was never reaped; `status` is only scratch for processTreeEnd.
QuaydProcess::~QuaydProcess() {
    int status;
    if (status_ == -1) processTreeEnd(pid_, kStopMs, &status);
    // What quayd left running when it ended before (as it does on SIGTERM)
    // came to this process, a subreaper: ended by pid as well.
    for (pid_t orphan : processChildren(getpid())) {
        if (std::find(known_.begin(), known_.end(), orphan) == known_.end()) {
            processTreeEnd(orphan, kStopMs, &status);
        }
    }
    for (pid_t child : children_at_stop_) processTreeEnd(child, kStopMs, &status);
    std::vector<std::string> left = processTreeLeftBehind(known_);
    if (!left.empty()) {
        std::string names;
        for (const std::string &l : left) names += " " + l;
        ADD_FAILURE() << "left running after quayd and its children were ended:" << names;
    }
}

// True only if both ports listen on any address while quayd still runs: if quayd exits first,
// waitpid fills status_ and the result turns false.
bool QuaydProcess::wait_listening(int print_port, int status_port, int timeout_ms) {
    return eventually(
               [&] {
                   auto s = listening_sockets();
                   return (s.count({0, print_port}) && s.count({0, status_port})) ||
                          waitpid(pid_, &status_, WNOHANG) == pid_;
               },
               timeout_ms) &&
           status_ == -1;
}

// Returns the exit code, or -1 on timeout or death by signal; a reaped status stays in status_, so
// repeated calls agree.
int QuaydProcess::wait_exit(int timeout_ms) {
    if (status_ == -1 && !eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout_ms)) {
        return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Without a subreaper quayd's children are listed before the signal, while their parent is still
// quayd; once it exits they can no longer be found by parent pid.
int QuaydProcess::terminate(int timeout_ms) {
    if (status_ == -1) {
        if (!subreaper_) children_at_stop_ = processChildren(pid_);
        kill(pid_, SIGTERM);
    }
    return wait_exit(timeout_ms);
}

std::string QuaydProcess::output() const { return read_file(output_path_); }

// Reads IPv4 sockets only; state 0x0A is LISTEN, and the address is turned into host order so 0
// means any address.
std::set<std::pair<unsigned, int>> listening_sockets() {
    std::set<std::pair<unsigned, int>> found;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address   st ...", addresses as HEXADDR:HEXPORT
        unsigned slot, addr, port, raddr, rport, state;
        if (std::sscanf(line.c_str(), " %u: %X:%X %X:%X %X", &slot, &addr, &port, &raddr, &rport, &state) ==
                6 &&
            state == 0x0A) {
            found.insert({ntohl(addr), static_cast<int>(port)});
        }
    }
    return found;
}

// For a listening socket rx_queue counts connections not yet accepted; -1 if nothing listens on
// `port`.
int accept_queue(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        // "sl local rem st tx_queue:rx_queue ..."; for a listening socket
        // rx_queue counts the connections waiting to be accepted.
        unsigned slot, addr, lport, raddr, rport, state, tx, rx;
        if (std::sscanf(line.c_str(), " %u: %X:%X %X:%X %X %X:%X", &slot, &addr, &lport, &raddr, &rport,
                        &state, &tx, &rx) == 8 &&
            state == 0x0A && static_cast<int>(lport) == port) {
            return static_cast<int>(rx);
        }
    }
    return -1;
}

// Lines that do not start with two numbers are skipped.
std::vector<AcceptCall> read_accept_log(const std::string &path) {
    std::vector<AcceptCall> calls;
    for (const std::string &line : read_lines(path)) {
        AcceptCall call;
        if (std::sscanf(line.c_str(), "%lld %d", &call.ns, &call.result) == 2) {
            calls.push_back(call);
        }
    }
    return calls;
}

// On timeout the child is killed and reaped so no zombie stays; works only for children of this
// process.
int wait_child(pid_t pid, int timeout_ms) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Non-numeric /proc entries give 0 and are skipped; a process gone mid-scan yields an empty stat
// and no match. The last ')' is used because COMM itself may hold ')'.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    if (!dir) return found;
    while (dirent *e = readdir(dir)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // "/proc/PID/stat": "PID (COMM) STATE PPID ...", COMM may hold blanks
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        char state;
        int ppid;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found.push_back(pid);
        }
    }
    closedir(dir);
    return found;
}

// The kernel keeps comm to at most 15 characters followed by a newline, so `name` must fit that.
std::vector<pid_t> children_of(pid_t parent, const std::string &name) {
    std::vector<pid_t> found;
    for (pid_t pid : children_of(parent)) {
        if (read_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n") {
            found.push_back(pid);
        }
    }
    return found;
}

// readlink adds no NUL; the zeroed buffer, one byte short, keeps the terminator, and longer
// targets are cut.
std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &name : list_dir(dir)) {
        char target[256] = {};
        if (readlink((dir + "/" + name).c_str(), target, sizeof target - 1) < 0) continue;
        found.push_back(name + " -> " + target);
    }
    return found;
}

// Binding `source` with port 0 picks the peer address quayd sees; any failure leaves sock_ at -1,
// which makes every later call fail.
Client::Client(int port, const char *source, int receive_buffer) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(sock_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        close(sock_);
        sock_ = -1;
        return;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock_);
        sock_ = -1;
    }
}

// Only an orderly close returns 0 from the peek; no data yet, data waiting or an error all give
// false.
bool Client::peer_closed() {
    if (sock_ < 0) return false;
    char c;
    return recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Client::~Client() {
    if (sock_ >= 0) close(sock_);
}

bool Client::send(const std::string &bytes) {
    return sock_ >= 0 &&
           ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One read of up to 64 KiB per call; false on timeout, end of stream or error.
bool Client::fill(int timeout_ms) {
    pollfd p = {sock_, POLLIN, 0};
    if (sock_ < 0 || poll(&p, 1, timeout_ms) != 1) return false;
    char buf[65536];
    ssize_t n = read(sock_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Bytes past this reply stay buffered for the next call. Example: header end at 40, Content-Length
// 10: total is 54, body is bytes 44 to 53. The header name is matched case-sensitively; without it
// the body is empty.
bool Client::read_reply(HttpReply *reply, int timeout_ms) {
    std::size_t head_end;
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(timeout_ms)) return false;
    }
    reply->head = buffered_.substr(0, head_end + 2);
    const char *length = std::strstr(reply->head.c_str(), "Content-Length: ");
    reply->content_length = length ? std::atoi(length + 16) : 0;
    std::size_t total = head_end + 4 + static_cast<std::size_t>(reply->content_length);
    while (buffered_.size() < total) {
        if (!fill(timeout_ms)) return false;
    }
    reply->body = buffered_.substr(head_end + 4, total - head_end - 4);
    buffered_.erase(0, total);
    return true;
}

// Reads until a read times out or the peer closes, then hands over all buffered bytes.
std::string Client::read_to_end(int timeout_ms) {
    while (fill(timeout_ms)) {
    }
    return std::move(buffered_);
}

// Lingering with a zero timeout makes close send a reset instead of an orderly close.
void Client::abort() {
    linger l = {1, 0};
    setsockopt(sock_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(sock_);
    sock_ = -1;
}

// Fields are tab-separated key=value; argv and fds split on blanks, other keys are ignored.
std::vector<Record> read_records(const std::string &path) {
    std::vector<Record> records;
    for (const std::string &line : read_lines(path)) {
        Record r;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            std::size_t eq = field.find('=');
            std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            std::istringstream words(value);
            std::string word;
            if (key == "argv") {
                while (words >> word) r.argv.push_back(word);
            } else if (key == "fds") {
                while (words >> word) r.fds.push_back(word);
            } else if (key == "pid") {
                r.pid = std::atoi(value.c_str());
            } else if (key == "ppid") {
                r.ppid = std::atoi(value.c_str());
            } else if (key == "signals") {
                r.default_signals = value == "default";
            }
        }
        records.push_back(r);
    }
    return records;
}

// Each line is a timestamp in nanoseconds; gap i must be at least first_ms doubled i-1 times.
// Example: first_ms 200, tries 5 needs gaps of 200, 400, 800 and 1600 ms. An empty result means
// every gap was long enough.
std::string short_waits(const std::string &record, int tries, long long first_ms) {
    std::vector<long long> at;
    for (const std::string &line : read_lines(record)) at.push_back(std::stoll(line));
    if (at.size() < static_cast<std::size_t>(tries)) return "only " + std::to_string(at.size()) + " tries";
    std::string why;
    long long wait_ms = first_ms;
    for (int i = 1; i < tries; ++i, wait_ms *= 2) {
        long long waited = (at[i] - at[i - 1]) / 1000000;
        if (waited < wait_ms) {
            why += "try " + std::to_string(i) + " after " + std::to_string(waited) + " ms, not " +
                   std::to_string(wait_ms) + "; ";
        }
    }
    return why;
}

// Sends a Print-Job (0x0002) to port 22222 and returns the IPP status from body bytes 2 and 3, 0
// being successful-ok; -1 on any transport failure.
int print_job_status(const std::string &printer, const std::string &document, int timeout_ms) {
    Client client(22222);
    HttpReply reply;
    std::string request = http_post("/printers/" + printer, ipp_request(0x0002, 1, "", document));
    if (!client.send(request) || !client.read_reply(&reply, timeout_ms) || reply.body.size() < 4) return -1;
    return (static_cast<unsigned char>(reply.body[2]) << 8) | static_cast<unsigned char>(reply.body[3]);
}

// Example: "quayd-output\0lp1\0" gives "lp1"; a single argument leaves no NUL after pop_back and
// gives "".
std::string last_argument_of(pid_t pid) {
    // "/proc/PID/cmdline": the arguments, each ending with a NUL.
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.empty() || cmdline.back() != '\0') return "";
    cmdline.pop_back();
    std::size_t last = cmdline.rfind('\0');
    return last == std::string::npos ? "" : cmdline.substr(last + 1);
}

// Keyed by each child's last argument; a second child with the same one replaces the first.
std::map<std::string, pid_t> outputs_of(const QuaydProcess &quayd) {
    std::map<std::string, pid_t> found;
    for (pid_t pid : children_of(quayd.pid(), "quayd-output")) {
        std::string printer = last_argument_of(pid);
        if (!printer.empty()) found[printer] = pid;
    }
    return found;
}

// Kept lines keep their newline.
std::string without_start_stop(const std::string &output) {
    std::string kept;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        end = end == std::string::npos ? output.size() : end + 1;
        std::string line = output.substr(at, end - at);
        if (line.rfind("quayd: started: ", 0) != 0 && line.rfind("quayd: stopped ", 0) != 0) kept += line;
        at = end;
    }
    return kept;
}

// Found lines have no newline; a final line without one is still checked, and a trailing newline
// adds no empty line.
std::vector<std::string> lines_of(const std::string &output, const std::string &prefix) {
    std::vector<std::string> found;
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(from, end - from);
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
        from = end + 1;
    }
    return found;
}

}  // namespace nptest
