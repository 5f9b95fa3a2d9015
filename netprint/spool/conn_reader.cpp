#include "netprint/spool/conn_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netprint/common/fd.h"

namespace {

// Peeks at the waiting bytes, blocking until there is at least one.
void peek(ConnReader &r) {
    ssize_t n;
    do n = recv(r.fd, r.window, sizeof r.window, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == ENOTSOCK) {
        r.is_socket = 0;
        n = 0;
    } else {
        r.is_socket = 1;
    }
    r.have = n > 0 ? static_cast<std::size_t>(n) : 0;
    r.used = 0;
}

// Takes exactly `len` bytes of the connection, whatever the framing.
int raw_take(ConnReader &r, void *dst, std::size_t len) {
    if (r.is_socket != 0 && r.used == r.have && len > 0) {
        if (reader_commit(r) != 0) return -1;
        peek(r);
        if (r.is_socket == 1 && r.have == 0) return -1;
    }
    if (r.is_socket == 0) return netprint::read_full(r.fd, dst, len);
    std::size_t avail = r.have - r.used;
    std::size_t part = avail < len ? avail : len;
    std::memcpy(dst, r.window + r.used, part);
    r.used += part;
    if (part == len) return 0;
    // Too little waiting: consume what was taken and read the rest outright,
    // which blocks instead of peeking at the same bytes again.
    if (reader_commit(r) != 0) return -1;
    return netprint::read_full(r.fd, static_cast<unsigned char *>(dst) + part, len - part);
}

int raw_byte(ConnReader &r, char *c) { return raw_take(r, c, 1); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the line end that follows a chunk's data: "\r\n", or "\n" alone as
// header lines may end.
int take_line_end(ConnReader &r) {
    char c;
    if (raw_byte(r, &c) != 0) return -1;
    if (c == '\r' && raw_byte(r, &c) != 0) return -1;
    return c == '\n' ? 0 : -1;
}

// Takes the rest of a line (bounded like a header line); `c` is its first
// byte. The number of bytes before its line feed, or -1.
long rest_of_line(ConnReader &r, char c) {
    long n = 0;
    while (c != '\n') {
        if (++n >= static_cast<long>(netprint::kHttpLineSize)) return -1;
        if (raw_byte(r, &c) != 0) return -1;
    }
    return n;
}

// Takes a chunk-size line: hex digits, then optional blanks and a chunk
// extension (";" and anything up to the line end, not interpreted), then
// the line end. The size, which together with the chunks before it stays
// within the body limit, or -1.
long take_chunk_size(ConnReader &r) {
    constexpr std::size_t kLimit = netprint::kBodyLimit;
    char c;
    if (raw_byte(r, &c) != 0) return -1;
    std::size_t size = 0;
    int digits = 0;
    for (int v; (v = hex_value(c)) >= 0; ++digits) {
        // Leading zeros are digits too, so the line stays bounded.
        if (digits >= static_cast<int>(netprint::kHttpLineSize)) return -1;
        std::size_t room = kLimit - r.body_total;
        if (size > room / 16 || size * 16 + static_cast<std::size_t>(v) > room) return -1;
        size = size * 16 + static_cast<std::size_t>(v);
        if (raw_byte(r, &c) != 0) return -1;
    }
    if (digits == 0) return -1;
    while (c == ' ' || c == '\t') {
        if (raw_byte(r, &c) != 0) return -1;
    }
    if (c == ';') {
        if (rest_of_line(r, c) < 0) return -1;
    } else if (c == '\r') {
        if (raw_byte(r, &c) != 0 || c != '\n') return -1;
    } else if (c != '\n') {
        return -1;
    }
    r.body_total += size;
    return static_cast<long>(size);
}

// Takes the trailer lines up to the empty line that ends the body.
int take_trailers(ConnReader &r) {
    for (;;) {
        char c;
        if (raw_byte(r, &c) != 0) return -1;
        if (c == '\r' && raw_byte(r, &c) != 0) return -1;
        if (c == '\n') return 0;
        if (rest_of_line(r, c) < 0) return -1;
    }
}

// Moves a chunked body on to data: 1 when a chunk's data is due, 0 at the
// end of the body, -1 on a malformed framing.
int next_chunk(ConnReader &r) {
    while (r.chunk != ChunkState::kData || r.left == 0) {
        switch (r.chunk) {
            case ChunkState::kDone:
                return 0;
            case ChunkState::kEndDue:
                if (take_line_end(r) != 0) return -1;
                r.chunk = ChunkState::kSizeDue;
                break;
            case ChunkState::kSizeDue: {
                long size = take_chunk_size(r);
                if (size < 0) return -1;
                r.left = static_cast<std::size_t>(size);
                if (size == 0) {
                    if (take_trailers(r) != 0) return -1;
                    r.chunk = ChunkState::kDone;
                } else {
                    r.chunk = ChunkState::kData;
                }
                break;
            }
            case ChunkState::kData:
                r.chunk = ChunkState::kEndDue;
                break;
        }
    }
    return 1;
}

// The body bytes that may be read now without passing its end (for a
// chunked body, the current chunk's), 0 at its end, -1 on a bad framing.
long body_available(ConnReader &r) {
    if (r.framing == BodyFraming::kChunked) {
        int more = next_chunk(r);
        if (more <= 0) return more;
    }
    return static_cast<long>(r.left);
}

void used_body(ConnReader &r, std::size_t n) {
    r.left -= n;
    if (r.framing == BodyFraming::kChunked && r.left == 0) r.chunk = ChunkState::kEndDue;
}

}  // namespace

void reader_begin(ConnReader &r, int fd) {
    r.fd = fd;
    r.is_socket = -1;
    r.have = 0;
    r.used = 0;
    r.framing = BodyFraming::kRaw;
    r.chunk = ChunkState::kSizeDue;
    r.left = 0;
    r.body_total = 0;
}

void reader_set_chunked(ConnReader &r) {
    r.framing = BodyFraming::kChunked;
    r.chunk = ChunkState::kSizeDue;
    r.left = 0;
    r.body_total = 0;
}

void reader_set_length(ConnReader &r, std::size_t length) {
    r.framing = BodyFraming::kLength;
    r.left = length;
}

bool reader_chunked(const ConnReader &r) { return r.framing == BodyFraming::kChunked; }

int reader_body_ended(ConnReader &r) {
    if (r.framing == BodyFraming::kRaw) return 0;
    long avail = body_available(r);
    if (avail < 0) return -1;
    return avail == 0 ? 1 : 0;
}

int reader_commit(ConnReader &r) {
    int result = 0;
    if (r.used > 0) result = netprint::read_full(r.fd, r.window, r.used);
    r.have = 0;
    r.used = 0;
    return result;
}

int reader_take(ConnReader &r, void *dst, std::size_t len) {
    if (r.framing == BodyFraming::kRaw) return raw_take(r, dst, len);
    auto *out = static_cast<unsigned char *>(dst);
    while (len > 0) {
        long avail = body_available(r);
        if (avail <= 0) return -1;
        std::size_t part = static_cast<std::size_t>(avail) < len ? static_cast<std::size_t>(avail) : len;
        if (raw_take(r, out, part) != 0) return -1;
        used_body(r, part);
        out += part;
        len -= part;
    }
    return 0;
}

long reader_read_body(ConnReader &r, void *dst, std::size_t max) {
    if (r.framing == BodyFraming::kRaw) return -1;
    long avail = body_available(r);
    if (avail < 0) return -1;
    // The last chunk and trailers just taken leave the connection now.
    if (avail == 0) return reader_commit(r) == 0 ? 0 : -1;
    // Whatever the window holds beyond the fields taken is still waiting on
    // the connection, so the data is read from there, in one call.
    if (reader_commit(r) != 0) return -1;
    std::size_t want = static_cast<std::size_t>(avail) < max ? static_cast<std::size_t>(avail) : max;
    ssize_t n = netprint::read_some(r.fd, dst, want);
    if (n <= 0) return -1;
    used_body(r, static_cast<std::size_t>(n));
    return static_cast<long>(n);
}
