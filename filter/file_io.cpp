/*
 * Wraps read and write so that callers see whole transfers: writes loop until every byte is out,
 * and reads retry only after EINTR.
 */
#include "filter/file_io.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "filter/constants.h"

int write_all(int fd, const void *data, size_t size) {
    const char *next = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t written = write(fd, next, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return -1;
        // A write that moves zero bytes would otherwise loop forever, so it is reported as an EIO
        // failure.
        if (written == 0) {
            errno = EIO;
            return -1;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

ssize_t read_some(int fd, void *data, size_t size) {
    ssize_t count;
    do {
        count = read(fd, data, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

char *alloc_io_buffer(size_t size) {
    return static_cast<char *>(std::aligned_alloc(filter::kBufferAlignment, size));
}
