// The time limit on a request's header and attribute section: once the
// first byte of a request has come, the rest of them must come within
// kRequestDeadlineSeconds, however the client spaces its bytes. When the
// time is up the connection's reading side is shut, so the blocked read
// ends as at the end of input.
#pragma once

// Waits (within the socket's idle limit) for the first byte of the next
// request on `fd`, then starts its time. 0, or -1 when the connection ended
// or stayed silent first.
int deadline_start(int fd);

// The header and attributes have come: no more limit than the idle one.
void deadline_stop();

// True when the time of the request ran out.
bool deadline_passed();
