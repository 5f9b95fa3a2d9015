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
//                          of "/etc/quayd.conf" (or holds a '/')
//
// A client that closes before its line end, or leaves more than
// kStatusReadTimeoutMs between two bytes of its line, gets no answer.
#pragma once

inline constexpr int kStatusReadTimeoutMs = 10000;

// Serves one exchange on `connection` and closes it. 0 when an answer was
// sent, -1 otherwise.
int status_serve(int connection);

// Number of lines in the printer's job list (0 when it has none or cannot
// be read), or -1 when `printer` is not configured.
int status_job_count(const char *printer);
