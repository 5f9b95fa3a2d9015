#include "netprint/daemon/waiting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/daemon/children.h"

namespace {

struct Waiting {
    int connection;
    std::uint32_t peer;
};

std::deque<Waiting> g_waiting;          // oldest first
std::map<std::uint32_t, int> g_counts;  // waiting connections by client
// Clients whose connections have been logged as closed: one line per
// burst, not one per connection.
std::vector<std::uint32_t> g_refusing;

void log_refusal(std::uint32_t peer) {
    if (std::find(g_refusing.begin(), g_refusing.end(), peer) != g_refusing.end()) return;
    g_refusing.push_back(peer);
    in_addr addr = {htonl(peer)};
    char text[INET_ADDRSTRLEN];
    log_message(LOG_WARNING,
                "client %s has %d print connections waiting while %d wait in all; further ones are closed",
                inet_ntop(AF_INET, &addr, text, sizeof text) ? text : "?", g_counts[peer],
                netprint::kMaxWaitingConnections);
}

void count(std::uint32_t peer, int change) {
    if ((g_counts[peer] += change) <= 0) g_counts.erase(peer);
}

// The client with the most connections waiting.
std::uint32_t most_waiting() {
    auto most = std::max_element(g_counts.begin(), g_counts.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    return most->first;
}

}  // namespace

int waiting_add(int connection, std::uint32_t peer) {
    if (static_cast<int>(g_waiting.size()) >= netprint::kMaxWaitingConnections) {
        // Full: the client with the most waiting gives up its newest one,
        // unless that would leave the newcomer's client with as many.
        std::uint32_t most = most_waiting();
        auto found = g_counts.find(peer);
        int mine = found == g_counts.end() ? 0 : found->second;
        if (mine + 1 >= g_counts[most]) {
            log_refusal(peer);
            close(connection);
            return -1;
        }
        auto newest = std::find_if(g_waiting.rbegin(), g_waiting.rend(),
                                   [&](const Waiting &w) { return w.peer == most; });
        log_refusal(most);
        close(newest->connection);
        count(most, -1);
        g_waiting.erase(std::next(newest).base());
    }
    g_waiting.push_back({connection, peer});
    count(peer, 1);
    return 0;
}

int waiting_count() { return static_cast<int>(g_waiting.size()); }

void waiting_dispatch() {
    while (!g_waiting.empty() && handlers_running(HandlerKind::kSpool) < netprint::kMaxSpoolHandlers) {
        auto next = g_waiting.end();
        int fewest = netprint::kMaxPrintConnectionsPerClient;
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
        count(w.peer, -1);
        start_spool_handler(w.connection, w.peer);
        close(w.connection);
        // A burst is over once the set has room again.
        if (static_cast<int>(g_waiting.size()) < netprint::kMaxWaitingConnections) g_refusing.clear();
    }
}
