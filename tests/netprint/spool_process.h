// Runs the real quayd-spool as quayd does: one end of a connected socket on
// its standard input and standard output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nptest {

struct HttpReply {
    std::string head;  // status line and header lines, up to the blank line
    std::string body;
    int content_length = -1;
};

// How long a reply or the close may take: only a hung program waits it out,
// and a loaded machine running sanitized builds can take seconds.
inline constexpr int kReplyWaitMs = 30000;

class SpoolProcess {
public:
    // `env` adds NAME=VALUE entries to the program's environment.
    explicit SpoolProcess(const std::vector<std::string> &env = {});
    ~SpoolProcess();
    SpoolProcess(const SpoolProcess &) = delete;
    SpoolProcess &operator=(const SpoolProcess &) = delete;

    bool send(const std::string &bytes);
    // Stops sending: the program sees the end of its input.
    void shut_write();
    // Reads one HTTP response; false when the connection closed first.
    bool read_reply(HttpReply *reply, int timeout_ms = kReplyWaitMs);
    // True when the program closed the connection with nothing more sent.
    bool closed_without_reply(int timeout_ms = kReplyWaitMs);
    // Closes our end and collects the exit status (-1 when not exited).
    int finish();
    // Waits for the program to end with our end left open, reading
    // nothing: its exit status, or -1 when it has not ended in time.
    int wait_exit(int timeout_ms = kReplyWaitMs);
    int socket() const { return sock_; }

private:
    // Reads at least one byte into buffered_ within the time limit; false at
    // end of input or time-out.
    bool fill(int timeout_ms);

    pid_t pid_ = -1;
    int exit_status_ = -1;  // once wait_exit has collected it
    int sock_ = -1;
    std::string buffered_;
};

// The path of the quayd-spool program under test, and of its dynamically
// linked twin that the fault shim can be preloaded into.
const char *spool_program();
const char *preloadable_spool_program();

// The fault shim (tests/netprint/fault_shim.cpp) and the environment that
// preloads it with NETPRINT_FAULT set to `fault`.
const char *fault_shim();
std::vector<std::string> fault_env(const std::string &fault);

// An HTTP POST of `body` to `target` as application/ipp, sent chunked: the
// body is cut at `cuts` (ascending offsets into it), each piece a chunk
// whose size line carries `extension`, then the zero-size last chunk and
// `trailers` (each line with its line end) and the empty line.
std::string http_post_chunked(const std::string &target, const std::string &body,
                              const std::vector<std::size_t> &cuts, const std::string &extension = "",
                              const std::string &trailers = "", const std::string &extra_headers = "");

}  // namespace nptest
