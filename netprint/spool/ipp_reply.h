// The request loop of quayd-spool, its three IPP operations and the HTTP
// responses that carry the IPP replies.
#pragma once

#include "netprint/spool/attr_table.h"

inline constexpr int kOpPrintJob = 0x0002;
inline constexpr int kOpGetJobAttributes = 0x0009;
inline constexpr int kOpGetPrinterAttributes = 0x000B;
inline constexpr int kStatusOk = 0x0000;
inline constexpr int kStatusInternalError = 0x0500;
inline constexpr int kStatusNotSupported = 0x0501;

// The status-message text of `status`, or nullptr when the status table
// does not hold it.
const char *status_text(int status);

// Serves requests read from `in`, answering on `out`, one after the other,
// until the connection cannot go on. Always -1.
int serve_requests(int in, int out);

// Stores `remaining` bytes of document data from `in` as a new document of
// the request's printer, then lists it. 0, or -1 when the printer is not a
// configured path entry, the file cannot be made, the data is short or
// cannot be written, or the job list cannot take it (the file is then left
// unlisted).
int print_job(int in, int remaining);

// Builds the IPP reply to `operation` with `status` in the message buffer
// and writes the HTTP response to `out`. 0, or -1 when a write fails.
int send_reply(int out, int operation, int status);

// The reply attributes; its printer values stay set once given.
const AttributeTable &response_table();
