/*
 * Implements Fd::reset and the I/O helpers: read_some repeats a read that a signal interrupted,
 * while read_full and write_all loop until every byte has moved and count any error or zero-byte
 * result as failure.
 */
#include "netprint/common/fd.h"

#include <unistd.h>

#include <cerrno>

namespace netprint {

void Fd::reset(int fd) {
    // Any held descriptor is closed first, so reset() with no argument only closes.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

ssize_t read_some(int fd, void *buf, std::size_t len) {
    ssize_t n;
    do n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

int read_full(int fd, void *buf, std::size_t len) {
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read_some(fd, p, len);
        // End of input counts as failure too: asking for 10 bytes and getting 4, then 0, returns
        // -1 after consuming those 4.
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int write_all(int fd, const void *buf, std::size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace netprint
