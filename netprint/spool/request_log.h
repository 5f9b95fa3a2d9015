// quayd-spool's log: one line per request on standard error, naming the
// client, the printer, the operation, the IPP status and the bytes stored.
// Standard output is the connection and never carries a log line.
#pragma once

#include <cstddef>

// The client's address on `fd` (as text, for the log lines that follow):
// "local" for a connection that is not an IP one.
void request_log_peer(int fd);

// A request answered with `status`, having stored `stored` bytes.
void log_request(int operation, int status, std::size_t stored);

// A request that ended the connection without a reply; `why` says what
// went wrong.
void log_request_dropped(int operation, const char *why);

// The operation's name as IPP gives it ("Print-Job"), or its number in hex;
// "request" for -1, a request whose operation is not known yet.
const char *operation_name(int operation, char *buf, std::size_t size);
