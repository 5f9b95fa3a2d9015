// quayd-spool's log: one line per request on standard error, naming the
// client, the printer, the operation, the IPP status and the bytes stored.
// Standard output is the connection and never carries a log line.
#pragma once

#include <cstddef>

// The client's address on `fd` (as text, for the log lines that follow):
// "local" for a connection that is not an IP one.
void request_log_peer(int fd);

// Why the request being served was refused ("no such printer in ..."), for
// its log line; a static text. Cleared by log_request.
void request_log_cause(const char *cause);

// The document the request being served stored (its path), for its log
// line, which names it as quayd-output and quayd-jobs do: "PRINTER/NAME".
// Cleared by log_request.
void request_log_document(const char *path);

// A request answered with `status`, having stored `stored` bytes: the
// line ends " as PRINTER/NAME" after a stored document, or ": CAUSE" after
// a refusal with a cause.
void log_request(int operation, int status, std::size_t stored);

// A request that ended the connection without a reply; `why` says what
// went wrong.
void log_request_dropped(int operation, const char *why);

// The operation's name as IPP gives it ("Print-Job"), or its number in hex;
// "request" for -1, a request whose operation is not known yet.
const char *operation_name(int operation, char *buf, std::size_t size);
