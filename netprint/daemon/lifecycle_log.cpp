/*
 * Writes the daemon's start and stop lines: log_started reads each listener's bound port back from
 * its socket and lists the loaded printers, and log_stopped picks the message and level from the
 * result.
 */
#include "netprint/daemon/lifecycle_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/daemon/outputs.h"

namespace {

int port_of(int sock) {
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    // A failed getsockname shows as port -1 in the start line.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

}  // namespace

void log_started(const ListenSockets *sockets) {
    std::vector<std::string> printers = outputs_printers();
    std::string names;
    for (const std::string &p : printers) {
        // What does not fit on the line is left out; quayd -t lists them all.
        if (names.size() + p.size() + 1 > netprint::kLogLineSize / 2) {
            names += " ...";
            break;
        }
        names += " " + p;
    }
    // The count covers every printer even when the names were cut short, and the colon is left out
    // when there are none.
    log_message(LOG_INFO, "started: version %s, print port %d, status port %d, %zu %s%s%s", QUAYD_VERSION,
                port_of(sockets->print), port_of(sockets->status), printers.size(),
                printers.size() == 1 ? "printer" : "printers", printers.empty() ? "" : ":", names.c_str());
}

void log_stopped(int result) {
    // Only a result of 0 counts as a stop on SIGTERM; any other value is logged at LOG_ERR.
    if (result == 0) {
        log_message(LOG_INFO, "stopped on SIGTERM");
    } else {
        log_message(LOG_ERR, "stopped after a failure");
    }
}
