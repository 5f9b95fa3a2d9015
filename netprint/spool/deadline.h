// The time limits on a request beyond the idle one, both kept by one
// real-time timer:
// - its header and attribute section: once the first byte of a request has
//   come, the rest of them must come within kRequestDeadlineSeconds,
//   however the client spaces its bytes;
// - its body (the document data): after kBodyGraceSeconds, and then in
//   every kBodyRateWindowSeconds, at least kBodyMinRate bytes a second must
//   have come.
// When a limit is passed the connection's reading side is shut, so the
// blocked read ends as at the end of input; deadline_passed tells why.
#pragma once

#include <cstddef>

// Waits (within the socket's idle limit) for the first byte of the next
// request on `fd`, then starts its time. 0, or -1 when the connection ended
// or stayed silent first.
int deadline_start(int fd);

// The header and attributes have come: no more limit than the idle one.
void deadline_stop();

// The body starts: from now on body_data must count at least the minimum
// rate. Only sockets have the limit.
void body_rate_start();

// `n` more bytes of the body have come.
void body_data(std::size_t n);

// The body is over: no more limit than the idle one.
void body_rate_stop();

// True when the time of the request ran out, or its body came too slowly.
bool deadline_passed();
