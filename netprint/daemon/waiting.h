// Print connections that quayd has accepted and that wait for a
// quayd-spool. Fairness between clients lives here: a client (an IPv4
// address) is served by at most kMaxPrintConnectionsPerClient handlers at once,
// and its further connections wait instead of being refused, so a busy
// client (a CUPS server forwarding many jobs) is slowed to its share, never
// turned away. When a handler is free, the waiting connection of the client
// with the fewest running handlers goes first (the oldest among equals), so
// a client that has just come is served before those already served; and as
// every handler ends within its time bounds, a newcomer waits at most that
// long, however many slow connections others hold.
//
// Why a wait rather than a higher cap, or a cap on slow connections only:
// quayd cannot tell a slow connection from a busy one when it accepts it
// (only the handler's own limits tell, later), a higher cap lets fewer
// addresses take every handler, and refusing made the busiest real client,
// a CUPS server, lose jobs or stop its queue. Waiting costs a descriptor a
// connection in quayd, which kMaxWaitingConnections bounds.
#pragma once

#include <cstdint>

// Takes `connection` (accepted from `peer`, IPv4, host byte order) into the
// waiting set; it is handed to a handler by waiting_dispatch. When
// kMaxWaitingConnections already wait, the client with the most waiting
// gives up its newest (closed) to make room, unless `peer` would then have
// as many: then `connection` is closed, -1. 0 when it waits. The first
// connection of a client closed in a burst is logged.
int waiting_add(int connection, std::uint32_t peer);

// Connections waiting.
int waiting_count();

// Starts a quayd-spool for waiting connections while fewer than
// kMaxSpoolHandlers run: each time for the one whose client has the fewest
// handlers running (the oldest among equals), skipping clients at
// kMaxPrintConnectionsPerClient. The daemon's copy of each is closed.
void waiting_dispatch();
