// quayd-status stand-in: the program that quayd starts for every connection
// on its status port, as "quayd-status -s N" with the connection open at
// descriptor N. The suite relies only on that command line; quayd expects
// nothing back.
//
// Protocol of this stand-in (one exchange, then the connection is closed):
//
//   client  NAME LF        a printer name, up to 4095 bytes; a CR before
//                          the LF is dropped
//   server  COUNT LF       the number of jobs waiting in that printer's job
//                          list, in decimal; "-1" when NAME is not a printer
//                          of "/etc/quayd.conf" (or is no name of a single
//                          directory: it holds a '/', or is "." or ".."), or
//                          when its jobs cannot be read (its directory or
//                          list is not private to the service's account, or
//                          the list stays locked)
//
// A client that closes before its line end, or whose line has not come
// whole within kStatusLineDeadlineSeconds of the start, gets no answer; an
// answer the client does not take within kSendTimeoutSeconds is dropped.
#pragma once

// Serves one exchange on `connection` and closes it. 0 when an answer was
// sent, -1 otherwise.
int status_serve(int connection);

// Number of lines in the printer's job list (0 when it has no directory or
// no list; nothing is made by looking), or -1 when `printer` is not
// configured or its list cannot be read.
int status_job_count(const char *printer);
