// Reading one IPP/1.1 request carried by an HTTP/1.1 POST, up to the start
// of its document data, and the process start and end of quayd-spool.
// The input is read without buffering of its own: nothing beyond the field
// being read is taken, so document data is left for the next reader.
#pragma once

#include "netprint/spool/attr_table.h"

// Installs the signal table, allocates the message buffer (length 0) and
// clears the printer name. 0, or -1 when signals or the buffer fail.
int process_start();

// Releases the message buffer and restores the signal table.
void process_end();

// Reads one HTTP request header from `in`, then the 8-byte IPP request
// header into the message buffer (length 8). The Content-Length (0 when
// none is given), or -1 when no IPP request follows: no POST line, no
// "Content-Type: application/ipp" after it, end of input, a header line
// longer than the line buffer, or a Content-Length that is negative or does
// not fit an int.
int http_read_request_header(int in);

// Reads the attribute section up to and including its end tag from `in`,
// storing recognised attributes in the request table. The bytes consumed,
// or -1 at end of input, on a read error, or for a name or value longer
// than 4095 bytes.
int ipp_read_attributes(int in);

// Module state, valid between process_start and process_end.
MessageBuffer &message_buffer();
AttributeTable &request_table();
const char *printer_name();     // last component of the last POST target
