// The data pump: sends one copy of a job to the printer while it polls the
// bidi session for status and reports it.
#pragma once

struct BidiSession;

// Copies inputFd to deviceFd in chunks of up to 64 KiB, each device write
// bounded by a 2-second alarm (a write cut off is retried after the next
// wait). With a session, the status descriptor is watched once per read
// interval (an interval of 0: once a second, as each second begins); each
// batch of status is written to the queue's status log (queue from PRINTER)
// and reported on standard error. The wait for input, device or status lasts
// the read interval, or up to the next second with an interval of 0; without
// a session it is 2 seconds and no status is read. When termRequested is set, the job is
// cancelled through the session after each wait, and the copy ends once the
// cancel succeeds. Returns, at the end of the input, on a read or write
// error, or after a successful cancel, the result of the final
// bidiSessionEndRead.
int pumpJob(BidiSession *session, int inputFd, int deviceFd);
