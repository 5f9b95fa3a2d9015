// Exact reads from the connection. On a socket the waiting bytes are looked
// at with MSG_PEEK and only the bytes of the fields taken are consumed, at
// commit time, in one read; so nothing beyond the current field ever leaves
// the connection, yet a request header costs a few system calls instead of
// one per byte. On anything else (a pipe) every take is a plain read.
#pragma once

#include <cstddef>

#include "netprint/common/constants.h"

struct ConnReader {
    int fd = -1;
    int is_socket = -1;          // -1 not known yet
    std::size_t have = 0;        // bytes in the window (peeked, not consumed)
    std::size_t used = 0;        // of those, taken by the caller
    unsigned char window[netprint::kMessageSize];
};

// Starts reading `fd`; the window is empty.
void reader_begin(ConnReader &r, int fd);

// Takes exactly `len` bytes into `dst`. 0, or -1 at end of input or on a
// read error.
int reader_take(ConnReader &r, void *dst, std::size_t len);

// Consumes from the connection the bytes taken from the window. 0, or -1
// on a read error.
int reader_commit(ConnReader &r);
