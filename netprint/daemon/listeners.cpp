#include "netprint/daemon/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/signal_table.h"
#include "netprint/daemon/children.h"

namespace {

// One listening socket: created into *fd first, so that a later failure
// leaves it for close_listeners. 0, or -1.
int open_listener(const char *service, int default_port, int *fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The accept loop's select cannot watch it: fail here, before start-up
    // goes on to start the output programs.
    if (*fd >= FD_SETSIZE) return -1;
    int one = 1;
    if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(
        service_port(service, netprint::kServiceProtocol, default_port)));
    return bind(*fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// Errors that Linux's accept passes on from a connection that went wrong
// before it was taken (see accept(2)). They concern that one peer, so the
// daemon drops the connection and goes on serving.
bool peer_error(int err) {
    switch (err) {
    case EINTR:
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

// Accepts one connection from `sock`: 0 with *connection set (-1 when there
// is none to serve), or -1 on a failure that ends the loop.
int take_connection(int sock, int *connection) {
    *connection = accept(sock, nullptr, nullptr);
    if (*connection >= 0 || peer_error(errno)) return 0;
    return -1;
}

// Serves what one wait reports ready: at most one connection per socket,
// the print socket first. 0, or -1 on a failure that ends the loop.
int serve_ready(const ListenSockets *s, const fd_set *ready) {
    int result = 0;
    int connection;
    if (FD_ISSET(s->print, ready)) {
        result = take_connection(s->print, &connection);
        if (connection >= 0) {
            start_spool_handler(connection);
            close(connection);
        }
    }
    if (FD_ISSET(s->status, ready)) {
        if (take_connection(s->status, &connection) != 0) result = -1;
        if (connection >= 0) {
            // After a failed print accept the loop ends: not served.
            if (result == 0) start_status_handler(connection);
            close(connection);
        }
    }
    return result;
}

}  // namespace

int open_listeners(ListenSockets *sockets) {
    if (open_listener(netprint::kPrintService, netprint::kPrintPortDefault,
                      &sockets->print) != 0) {
        return -1;
    }
    return open_listener(netprint::kStatusService, netprint::kStatusPortDefault,
                         &sockets->status);
}

void close_listeners(ListenSockets *sockets) {
    for (int *fd : {&sockets->print, &sockets->status}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int accept_loop(const ListenSockets *sockets) {
    int highest = sockets->print > sockets->status ? sockets->print : sockets->status;
    if (highest >= FD_SETSIZE) return -1;   // beyond what an fd_set holds
    if (listen(sockets->print, netprint::kListenBacklog) != 0 ||
        listen(sockets->status, netprint::kListenBacklog) != 0) {
        return -1;
    }
    // SIGTERM is held back from the flag test until the wait, which lets it
    // in atomically: one that arrives in between still ends the wait. Served
    // connections see the caller's own mask, so children inherit it.
    sigset_t term, caller_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &term, &caller_mask) != 0) return -1;
    int result = 0;
    while (stop_flag == 0 && result == 0) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(sockets->print, &ready);
        FD_SET(sockets->status, &ready);
        int n = pselect(highest + 1, &ready, nullptr, nullptr, nullptr, &caller_mask);
        if (n < 0) {
            if (errno != EINTR) result = -1;
            continue;
        }
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        result = serve_ready(sockets, &ready);
        sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return result;
}
