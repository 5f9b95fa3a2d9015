#include "netprint/daemon/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/common/signal_table.h"
#include "netprint/daemon/children.h"
#include "netprint/daemon/outputs.h"
#include "netprint/daemon/waiting.h"

namespace {

// One listening socket: created into *fd first, so that a later failure
// leaves it for close_listeners. 0, or -1 (logged).
int open_listener(const char *service, int default_port, int *fd) {
    int port = service_port(service, netprint::kServiceProtocol, default_port);
    // Non-blocking, so that a connection gone between the wait and the accept
    // leaves the accept empty-handed instead of waiting, with SIGTERM held.
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*fd < 0) {
        log_message(LOG_ERR, "cannot open a socket for port %d: %s", port, std::strerror(errno));
        return -1;
    }
    // The accept loop's select cannot watch it: fail here, before start-up
    // goes on to start the output programs.
    if (*fd >= FD_SETSIZE) {
        log_message(LOG_ERR, "cannot listen on port %d: descriptor %d is beyond what select watches", port,
                    *fd);
        return -1;
    }
    int one = 1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(*fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        log_message(LOG_ERR, "cannot listen on port %d: %s", port, std::strerror(errno));
        return -1;
    }
    return 0;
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

// Why the last accept that ran short failed.
int g_shortage_errno = 0;

// What one pass over the ready sockets came to.
enum Served { kServed = 0, kShortage = 1, kFailed = -1 };

// Accepts one connection from `sock`, close-on-exec so that only the child
// it is meant for gets it. *connection is -1 when there is none to serve;
// *peer is the client's IPv4 address in host byte order.
Served take_connection(int sock, int *connection, std::uint32_t *peer) {
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    *connection = accept4(sock, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
    *peer = ntohl(addr.sin_addr.s_addr);
    if (*connection >= 0 || peer_error(errno)) return kServed;
    if (shortage(errno)) {
        g_shortage_errno = errno;
        return kShortage;
    }
    log_message(LOG_ERR, "cannot accept connections: %s", std::strerror(errno));
    return kFailed;
}

// Serves what one wait reports ready: the print connections waiting in the
// listen queue are all taken into the waiting set, so that the next free handler can go to the client that
// needs it most; then at most one status connection, handed on unless its client has as many running as it
// may.
Served serve_ready(const ListenSockets *s, const fd_set *ready) {
    Served result = kServed;
    int connection;
    std::uint32_t peer;
    if (FD_ISSET(s->print, ready)) {
        // Bounded, so that a flood of connections that are closed at once
        // cannot keep the loop here.
        int taken = 0;
        do {
            result = take_connection(s->print, &connection, &peer);
            if (connection >= 0) waiting_add(connection, peer);
        } while (connection >= 0 && ++taken < netprint::kMaxWaitingConnections);
    }
    if (FD_ISSET(s->status, ready)) {
        Served status = take_connection(s->status, &connection, &peer);
        if (status == kFailed || result == kServed) result = status;
        if (connection >= 0) {
            // After a failed print accept the loop ends: not served.
            if (result != kFailed && !client_at_limit(HandlerKind::kStatus, peer)) {
                start_status_handler(connection, peer);
            }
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
        log_message(LOG_ERR, "cannot listen: %s", std::strerror(errno));
        return -1;
    }
    // SIGTERM, SIGHUP and SIGCHLD are let in only during the wait,
    // atomically: one that arrives before it still ends the wait, and the
    // loop acts on each (stop, reload, collect) before the next wait.
    // SIGCHLD is let in even if the caller blocked it, since the counts of
    // running handlers depend on it. Children start with the caller's own
    // mask.
    sigset_t held, caller_mask;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &held, &caller_mask) != 0) return -1;
    set_child_signal_mask(&caller_mask);
    sigset_t wait_mask = caller_mask;
    sigdelset(&wait_mask, SIGCHLD);
    bool pausing = false;
    bool shortage_logged = false;
    timespec resume = {};
    int result = 0;
    while (stop_flag == 0 && result == 0) {
        // Ended children first, so that none counts toward a limit; their
        // places go to waiting connections.
        collect_children();
        waiting_dispatch();
        if (reload_flag != 0) {
            reload_flag = 0;
            outputs_reload();
        }
        timespec restart_left;
        bool restarting = outputs_restart_due(&restart_left);
        fd_set ready;
        FD_ZERO(&ready);
        timespec left;
        if (pausing) pausing = time_left(resume, &left);
        if (!pausing) {
            // At a limit, connections wait in the listen queue until a
            // handler ends.
            if (handlers_running(HandlerKind::kSpool) < netprint::kMaxSpoolHandlers) {
                FD_SET(sockets->print, &ready);
            }
            if (handlers_running(HandlerKind::kStatus) < netprint::kMaxStatusHandlers) {
                FD_SET(sockets->status, &ready);
            }
        }
        if (restarting && (!pausing || restart_left.tv_sec < left.tv_sec ||
                           (restart_left.tv_sec == left.tv_sec && restart_left.tv_nsec < left.tv_nsec))) {
            left = restart_left;
        }
        int n = pselect(highest + 1, &ready, nullptr, nullptr, pausing || restarting ? &left : nullptr,
                        &wait_mask);
        if (n < 0) {
            if (errno != EINTR) {
                log_message(LOG_ERR, "cannot wait for connections: %s", std::strerror(errno));
                result = -1;
            }
            continue;
        }
        if (n == 0) continue;  // a pause or a back-off is over
        switch (serve_ready(sockets, &ready)) {
            case kServed:
                shortage_logged = false;
                break;
            case kShortage:
                if (!shortage_logged) {
                    log_message(LOG_WARNING, "cannot accept connections: %s; trying again",
                                std::strerror(g_shortage_errno));
                    shortage_logged = true;
                }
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
