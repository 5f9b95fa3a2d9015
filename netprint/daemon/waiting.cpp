#include "netprint/daemon/waiting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/daemon/children.h"

namespace {

struct Waiting {
    int connection;
    std::uint32_t peer;
};

std::deque<Waiting> g_waiting;  // oldest first
// Clients whose further connections have been logged as closed: one line
// per burst, not one per connection.
std::vector<std::uint32_t> g_refusing;

int waiting_from(std::uint32_t peer) {
    return static_cast<int>(
        std::count_if(g_waiting.begin(), g_waiting.end(), [&](const Waiting &w) { return w.peer == peer; }));
}

void log_refusal(std::uint32_t peer) {
    if (std::find(g_refusing.begin(), g_refusing.end(), peer) != g_refusing.end()) return;
    g_refusing.push_back(peer);
    in_addr addr = {htonl(peer)};
    char text[INET_ADDRSTRLEN];
    log_message(LOG_WARNING,
                "client %s has %d print connections waiting; further ones are closed until one is served",
                inet_ntop(AF_INET, &addr, text, sizeof text) ? text : "?", netprint::kMaxWaitingPerClient);
}

}  // namespace

int waiting_add(int connection, std::uint32_t peer) {
    if (waiting_from(peer) >= netprint::kMaxWaitingPerClient) {
        log_refusal(peer);
        close(connection);
        return -1;
    }
    g_waiting.push_back({connection, peer});
    return 0;
}

int waiting_count() { return static_cast<int>(g_waiting.size()); }

void waiting_dispatch() {
    while (!g_waiting.empty() && handlers_running(HandlerKind::kSpool) < netprint::kMaxSpoolHandlers) {
        auto next = g_waiting.end();
        int fewest = netprint::kMaxConnectionsPerClient;
        for (auto w = g_waiting.begin(); w != g_waiting.end(); ++w) {
            int running = handlers_from(HandlerKind::kSpool, w->peer);
            if (running < fewest) {
                fewest = running;
                next = w;
            }
        }
        if (next == g_waiting.end()) return;  // every waiting client is at its share
        Waiting w = *next;
        g_waiting.erase(next);
        start_spool_handler(w.connection, w.peer);
        close(w.connection);
        if (waiting_from(w.peer) < netprint::kMaxWaitingPerClient) {
            g_refusing.erase(std::remove(g_refusing.begin(), g_refusing.end(), w.peer), g_refusing.end());
        }
    }
}
