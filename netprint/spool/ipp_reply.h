// The request loop of quayd-spool, its three IPP operations and the HTTP
// responses that carry the IPP replies.
#pragma once

#include "netprint/spool/attr_table.h"

inline constexpr int kOpPrintJob = 0x0002;
inline constexpr int kOpGetJobAttributes = 0x0009;
inline constexpr int kOpGetPrinterAttributes = 0x000B;
inline constexpr int kStatusOk = 0x0000;
inline constexpr int kStatusNotFound = 0x0406;
inline constexpr int kStatusInternalError = 0x0500;
inline constexpr int kStatusNotSupported = 0x0501;
inline constexpr int kStatusBusy = 0x0507;

// The status-message text of `status`, or nullptr when the status table
// does not hold it.
const char *status_text(int status);

// Serves requests read from `in`, answering on `out`, one after the other,
// until the connection cannot go on. Always -1.
int serve_requests(int in, int out);

// Stores the rest of the request body read from `in` (conn_reader()'s
// framing marks its end) as a new document of the request's printer, then
// lists it; data, list line and directory entries are on disk on success. `remaining` is negative when the
// attribute section passed the Content-Length. 0 with *reply set to 0; or -1 with *reply set to the status to
// answer with: 0x0406 when the printer is not a configured path entry, 0x0507 when the printer already has
// kMaxWaitingJobs waiting, the document would eat into the spool's reserve of free space or the job list's
// lock is held past its wait, 0x0500 when the document cannot be stored, synced or listed (in every one of
// these the rest of the body has been read, so the connection can go on), or -1 when there is
// nobody to answer (a body that passed its length, or data that ends early, breaks its framing or stays
// away). A document that is not listed is removed.
int print_job(int in, int remaining, int *reply);

// Builds the IPP reply to `operation` with `status` in the message buffer
// and writes the HTTP response to `out`; with `closing` it says
// "Connection: close". 0, or -1 when a write fails or the reply is not taken
// within twice kSendTimeoutSeconds.
int send_reply(int out, int operation, int status, bool closing = false);

// The reply attributes; its printer values stay set once given.
const AttributeTable &response_table();
