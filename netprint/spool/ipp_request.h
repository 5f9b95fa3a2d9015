// Reading one IPP/1.1 request carried by an HTTP/1.1 POST, up to the start
// of its document data, and the process start and end of quayd-spool.
// The input is read without buffering of its own: nothing beyond the field
// being read is taken, so document data is left for the next reader.
#pragma once

#include "netprint/spool/attr_table.h"
#include "netprint/spool/conn_reader.h"

// Installs the signal table, allocates the message buffer (length 0) and
// clears the printer name. 0, or -1 when signals or the buffer fail.
int process_start();

// Releases the message buffer and restores the signal table.
void process_end();

// Reads one HTTP request header from `in`, then the 8-byte IPP request
// header into the message buffer (length 8). A request that asks for it
// ("Expect: 100-continue") is first answered "HTTP/1.1 100 Continue" on
// `out`. A body sent with "Transfer-Encoding: chunked" is decoded from the
// IPP header on (conn_reader() tells so). The Content-Length (0 when none is
// given, and for a chunked body), or -1 when no IPP request follows: no POST
// line, no "Content-Type: application/ipp" after it, end of input, a header
// line longer than the line buffer, a Content-Length that is negative or
// does not fit an int, a transfer coding other than chunked, or a failed
// write of the interim reply.
int http_read_request_header(int in, int out);

// Reads the attribute section up to and including its end tag from `in`
// (through the framing of the request header just read),
// storing recognised attributes in the request table. The bytes consumed,
// or -1 at end of input, on a read error, or for a name or value longer
// than 4095 bytes.
int ipp_read_attributes(int in);

// Module state, valid between process_start and process_end.
MessageBuffer &message_buffer();
AttributeTable &request_table();
ConnReader &conn_reader();   // the connection's reader and body framing
const char *printer_name();  // last component of the last POST target
