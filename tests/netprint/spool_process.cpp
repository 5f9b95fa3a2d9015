/*
 * Starts the spool program as a child with one end of a Unix socket pair on its standard input and
 * output, and lets a test write request bytes, half-close, and read HTTP replies back. Replies are
 * cut from buffered_, which fill grows one read at a time, so bytes past one reply wait for the
 * next read_reply. finish closes our end and reaps the child; wait_exit reaps it with the socket
 * open and stores the status for a later finish to return.
 */
#include "tests/netprint/spool_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nptest {

const char *spool_program() { return QUAYD_SPOOL_PROGRAM; }
const char *preloadable_spool_program() { return QUAYD_SPOOL_PRELOADABLE_PROGRAM; }
const char *fault_shim() { return NETPRINT_FAULT_SHIM; }

std::vector<std::string> fault_env(const std::string &fault) {
    // A sanitized program wants its runtime first; the shim comes first here.
    return {std::string("LD_PRELOAD=") + fault_shim(), "NETPRINT_FAULT=" + fault,
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

std::string http_post_chunked(const std::string &target, const std::string &body,
                              const std::vector<std::size_t> &cuts, const std::string &extension,
                              const std::string &trailers, const std::string &extra_headers) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "POST " + target + " HTTP/1.1\r\nContent-Type: application/ipp\r\n" + extra_headers +
                      "Transfer-Encoding: chunked\r\n\r\n";
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(body.size());
    for (std::size_t end : ends) {
        // A cut at or before the previous end is skipped, since a zero-size chunk would end the
        // body early: a 10-byte body with cuts {4, 4} gives chunks of 4 and 6.
        if (end <= from) continue;
        std::size_t size = end - from;
        std::string hex;
        // Size in lowercase hex without leading zeros, for example 26 gives "1a".
        for (; size > 0; size /= 16) hex.insert(hex.begin(), kHex[size % 16]);
        out += hex + extension + "\r\n" + body.substr(from, end - from) + "\r\n";
        from = end;
    }
    return out + "0" + extension + "\r\n" + trailers + "\r\n";
}

SpoolProcess::SpoolProcess(const std::vector<std::string> &env) {
    // Writing to a program that has exited then makes write fail, so send returns false instead of
    // the test being killed.
    signal(SIGPIPE, SIG_IGN);
    // The installed program is linked statically, which no shim can be
    // preloaded into; faults are brought about in its dynamic twin.
    const char *program = spool_program();
    for (const std::string &e : env) {
        if (e.compare(0, 11, "LD_PRELOAD=") == 0) program = preloadable_spool_program();
    }
    int sv[2];
    // On failure pid_ and sock_ stay -1, so send fails and finish returns -1.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        signal(SIGPIPE, SIG_DFL);  // as quayd leaves it for its children
        // dup2 clears close-on-exec on the copies, so only the originals from the socket pair are
        // closed at exec.
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        execl(program, "quayd-spool", static_cast<char *>(nullptr));
        // A failed exec shows up as exit status 127 to finish or wait_exit.
        _exit(127);
    }
    // Without closing the child's end here, reads would never see end of input after the child
    // exits.
    close(sv[1]);
    sock_ = sv[0];
}

SpoolProcess::~SpoolProcess() { finish(); }

bool SpoolProcess::send(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(sock_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void SpoolProcess::shut_write() { shutdown(sock_, SHUT_WR); }

bool SpoolProcess::fill(int timeout_ms) {
    pollfd p = {sock_, POLLIN, 0};
    // The time limit applies to each fill, not to a whole reply.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = read(sock_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool SpoolProcess::read_reply(HttpReply *reply, int timeout_ms) {
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(timeout_ms)) return false;
    }
    // The head keeps the last header line's CRLF but not the blank line.
    reply->head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    const char *cl = std::strstr(reply->head.c_str(), "Content-Length: ");
    // With no Content-Length header, the value is -1 and no body bytes are taken.
    reply->content_length = cl ? std::atoi(cl + 16) : -1;
    std::size_t want = reply->content_length > 0 ? static_cast<std::size_t>(reply->content_length) : 0;
    while (buffered_.size() < want) {
        if (!fill(timeout_ms)) return false;
    }
    reply->body = buffered_.substr(0, want);
    buffered_.erase(0, want);
    return true;
}

bool SpoolProcess::closed_without_reply(int timeout_ms) {
    while (fill(timeout_ms)) {
    }
    pollfd p = {sock_, POLLIN, 0};
    // poll reports readable both for data and for end of input; the one-byte read returning 0
    // tells them apart.
    bool at_end = poll(&p, 1, 0) == 1;
    char c;
    return buffered_.empty() && at_end && read(sock_, &c, 1) == 0;
}

int SpoolProcess::finish() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    // Already reaped by wait_exit, or never started: the stored status is returned.
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal gives -1.
    if (r <= 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int SpoolProcess::wait_exit(int timeout_ms) {
    // Checks every 10 ms, so a 30000 ms limit means about 3000 checks.
    for (int waited = 0; pid_ > 0; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (r < 0 || waited >= timeout_ms) return -1;
        timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return exit_status_;
}

}  // namespace nptest
