#include "netprint/daemon/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/signal_table.h"
#include "netprint/daemon/children.h"

namespace {

// One listening socket: created into *fd first, so that a later failure
// leaves it for close_listeners. 0, or -1.
int open_listener(const char *service, int default_port, int *fd) {
    // Non-blocking, so that a connection gone between the wait and the accept
    // leaves the accept empty-handed instead of waiting, with SIGTERM held.
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The accept loop's select cannot watch it: fail here, before start-up
    // goes on to start the output programs.
    if (*fd >= FD_SETSIZE) return -1;
    int one = 1;
    if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port =
        htons(static_cast<uint16_t>(service_port(service, netprint::kServiceProtocol, default_port)));
    return bind(*fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// Errors that Linux's accept passes on from a connection that went wrong
// before it was taken (see accept(2)), and the empty queue of a connection
// gone before its turn. They concern that one peer, so the daemon drops the
// connection and goes on serving.
bool peer_error(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// The system ran short of descriptors, memory or buffers: that passes as
// connections end, so the daemon waits a little and tries again.
bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// What one pass over the ready sockets came to.
enum Served { kServed = 0, kShortage = 1, kFailed = -1 };

// Accepts one connection from `sock`, close-on-exec so that only the child
// it is meant for gets it. *connection is -1 when there is none to serve.
Served take_connection(int sock, int *connection) {
    *connection = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (*connection >= 0 || peer_error(errno)) return kServed;
    return shortage(errno) ? kShortage : kFailed;
}

// Serves what one wait reports ready: at most one connection per socket,
// the print socket first.
Served serve_ready(const ListenSockets *s, const fd_set *ready) {
    Served result = kServed;
    int connection;
    if (FD_ISSET(s->print, ready)) {
        result = take_connection(s->print, &connection);
        if (connection >= 0) {
            start_spool_handler(connection);
            close(connection);
        }
    }
    if (FD_ISSET(s->status, ready)) {
        Served status = take_connection(s->status, &connection);
        if (status == kFailed || result == kServed) result = status;
        if (connection >= 0) {
            // After a failed print accept the loop ends: not served.
            if (result != kFailed) start_status_handler(connection);
            close(connection);
        }
    }
    return result;
}

// The listen queue's length: the system's maximum, as other servers take
// it, so that a burst of clients waits instead of being refused.
int listen_backlog() {
    int backlog = 0;
    if (FILE *f = std::fopen(netprint::kSomaxconnPath, "re")) {
        if (std::fscanf(f, "%d", &backlog) != 1) backlog = 0;
        std::fclose(f);
    }
    return backlog > 0 ? backlog : SOMAXCONN;
}

timespec monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Time from now until `until`; false once it has come.
bool time_left(const timespec &until, timespec *left) {
    timespec now = monotonic_now();
    long long ns = (until.tv_sec - now.tv_sec) * 1000000000LL + (until.tv_nsec - now.tv_nsec);
    if (ns <= 0) return false;
    left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    left->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return true;
}

timespec pause_end() {
    timespec t = monotonic_now();
    long long ns = t.tv_nsec + netprint::kAcceptPauseMs * 1000000LL;
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

}  // namespace

int open_listeners(ListenSockets *sockets) {
    if (open_listener(netprint::kPrintService, netprint::kPrintPortDefault, &sockets->print) != 0) {
        return -1;
    }
    return open_listener(netprint::kStatusService, netprint::kStatusPortDefault, &sockets->status);
}

void close_listeners(ListenSockets *sockets) {
    for (int *fd : {&sockets->print, &sockets->status}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int accept_loop(const ListenSockets *sockets) {
    int highest = sockets->print > sockets->status ? sockets->print : sockets->status;
    if (highest >= FD_SETSIZE) return -1;  // beyond what an fd_set holds
    int backlog = listen_backlog();
    if (listen(sockets->print, backlog) != 0 || listen(sockets->status, backlog) != 0) {
        return -1;
    }
    // SIGTERM and SIGCHLD are let in only during the wait, atomically: one
    // that arrives before it still ends the wait, and the count of running
    // quayd-spool processes changes only there. SIGCHLD is let in even if
    // the caller blocked it, since the count depends on it. Children start
    // with the caller's own mask.
    sigset_t held, caller_mask;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &held, &caller_mask) != 0) return -1;
    set_child_signal_mask(&caller_mask);
    sigset_t wait_mask = caller_mask;
    sigdelset(&wait_mask, SIGCHLD);
    bool pausing = false;
    timespec resume = {};
    int result = 0;
    while (stop_flag == 0 && result == 0) {
        fd_set ready;
        FD_ZERO(&ready);
        timespec left;
        if (pausing) pausing = time_left(resume, &left);
        if (!pausing) {
            // At the limit, print connections wait in the listen queue
            // until a quayd-spool ends.
            if (spool_handlers_running() < netprint::kMaxSpoolHandlers) {
                FD_SET(sockets->print, &ready);
            }
            FD_SET(sockets->status, &ready);
        }
        int n = pselect(highest + 1, &ready, nullptr, nullptr, pausing ? &left : nullptr, &wait_mask);
        if (n < 0) {
            if (errno != EINTR) result = -1;
            continue;
        }
        if (n == 0) continue;  // the pause is over
        switch (serve_ready(sockets, &ready)) {
            case kServed:
                break;
            case kShortage:
                pausing = true;
                resume = pause_end();
                break;
            case kFailed:
                result = -1;
                break;
        }
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return result;
}
