#include "netprint/spool/conn_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netprint/common/fd.h"

namespace {

// Peeks at the waiting bytes, blocking until there is at least one.
void peek(ConnReader &r) {
    ssize_t n;
    do n = recv(r.fd, r.window, sizeof r.window, MSG_PEEK); while (n < 0 && errno == EINTR);
    if (n < 0 && errno == ENOTSOCK) {
        r.is_socket = 0;
        n = 0;
    } else {
        r.is_socket = 1;
    }
    r.have = n > 0 ? static_cast<std::size_t>(n) : 0;
    r.used = 0;
}

}  // namespace

void reader_begin(ConnReader &r, int fd) {
    r.fd = fd;
    r.is_socket = -1;
    r.have = 0;
    r.used = 0;
}

int reader_commit(ConnReader &r) {
    int result = 0;
    if (r.used > 0) result = netprint::read_full(r.fd, r.window, r.used);
    r.have = 0;
    r.used = 0;
    return result;
}

int reader_take(ConnReader &r, void *dst, std::size_t len) {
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
