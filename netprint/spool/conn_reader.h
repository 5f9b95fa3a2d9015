// Reads from the connection, and the framing of a request's body.
//
// Fields (header lines, the IPP header, attributes, chunk-size lines) are
// taken exactly: on a socket the waiting bytes are looked at with MSG_PEEK
// and only the bytes of the fields taken are consumed, at commit time, in
// one read; so nothing beyond the current field ever leaves the connection,
// yet a request header costs a few system calls instead of one per byte. On
// anything else (a pipe) every take is a plain read.
//
// Body data (the document, skipped request data) is read in blocks straight
// from the connection, never past the end of the body: the bytes after it
// belong to the next request on the connection.
#pragma once

#include <cstddef>

#include "netprint/common/constants.h"

// How the bytes taken are framed.
enum class BodyFraming {
    kRaw,      // the connection's bytes as they come, no end known
    kLength,   // the body's last `left` bytes (a Content-Length body)
    kChunked,  // a chunked body, decoded
};

// Where a chunked body's reading stands.
enum class ChunkState {
    kSizeDue,  // the next chunk-size line comes
    kData,     // inside a chunk's data, `left` bytes of it due
    kEndDue,   // the line end after a chunk's data, then a chunk-size line
    kDone,     // the last chunk and the trailers have been read
};

struct ConnReader {
    int fd = -1;
    int is_socket = -1;    // -1 not known yet
    std::size_t have = 0;  // bytes in the window (peeked, not consumed)
    std::size_t used = 0;  // of those, taken by the caller
    BodyFraming framing = BodyFraming::kRaw;
    ChunkState chunk = ChunkState::kSizeDue;
    std::size_t left = 0;        // bytes due: of the body (kLength) or of the chunk
    std::size_t body_total = 0;  // chunked: decoded bytes announced so far
    unsigned char window[netprint::kMessageSize];
};

// Starts reading `fd`; the window is empty and the framing raw.
void reader_begin(ConnReader &r, int fd);

// From now on the bytes taken are the decoded data of a chunked body.
void reader_set_chunked(ConnReader &r);

// From now on the bytes taken are the last `length` bytes of the body.
void reader_set_length(ConnReader &r, std::size_t length);

bool reader_chunked(const ConnReader &r);

// Whether the body has no more bytes: 1 at its end, 0 when more follow, -1
// on a malformed chunked framing. A chunked body's next size line is read
// to tell.
int reader_body_ended(ConnReader &r);

// Takes exactly `len` bytes into `dst`, through the framing. 0, or -1 at the
// end of input or of the body, on a read error, or on a malformed chunked
// framing or one whose sizes pass the body limit.
int reader_take(ConnReader &r, void *dst, std::size_t len);

// Reads up to `max` bytes of the body into `dst` (not for raw framing): a
// count, 0 at the end of the body, or -1 as reader_take fails.
long reader_read_body(ConnReader &r, void *dst, std::size_t max);

// Consumes from the connection the bytes taken from the window. 0, or -1
// on a read error.
int reader_commit(ConnReader &r);
