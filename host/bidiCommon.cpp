#include "host/bidiCommon.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "host/bidiConstants.h"

using namespace bidi;

namespace {

// Diagnostics hook of this module; the delivered build writes nothing.
__attribute__((format(printf, 1, 2))) void bidiCommonTrace(const char *, ...) {}

#define TRACE(format, ...) bidiCommonTrace(format, __FILE__, __LINE__, __func__, ##__VA_ARGS__)

}  // namespace

int fullRead(int fd, void *buffer, int length) {
    if (length <= 0) return length;
    char *at = static_cast<char *>(buffer);
    int done = 0;
    while (done < length) {
        ssize_t n = read(fd, at + done, length - done);
        if (n <= 0) {
            TRACE("%s(%d) %s: %s (%d).\n", strerror(errno), errno);
            return n == 0 ? 0 : -1;
        }
        done += n;
    }
    return length;
}

int fullWrite(int fd, const void *buffer, int length) {
    const char *at = static_cast<const char *>(buffer);
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, at + done, length - done);
        if (n < 0) {
            TRACE("%s(%d) %s: %s (%d).\n", strerror(errno), errno);
            return -1;
        }
        done += n;
    }
    return length;
}

// Frame, the same in both directions:
//   offset 0  4 bytes       id       unsigned, big-endian
//   offset 4  4 bytes       length   signed, big-endian: payload BYTES that follow
//   offset 8  length bytes  payload  big-endian 32-bit words, the last one may
//                                    be partial; no padding
int cmdReadHeader(int fd, uint32_t *id, bool *closed) {
    uint32_t header[2];
    int n = fullRead(fd, header, kHeaderBytes);
    if (n != kHeaderBytes) {
        if (closed) *closed = true;
        return -1;
    }
    *id = ntohl(header[0]);
    return static_cast<int32_t>(ntohl(header[1]));
}

int cmdRead(int fd, uint32_t *id, uint32_t *buffer, int capacity, bool *closed) {
    int length = cmdReadHeader(fd, id, closed);
    memset(buffer, 0, capacity);
    if (length > capacity) {
        TRACE("%s(%d) %s: read buffer too small, len = %d, size = %d\n", length, capacity);
        return -1;
    }
    if (length <= 0) return length;
    int n = fullRead(fd, buffer, length);
    if (n <= 0 && closed) *closed = true;
    for (int i = 0; i < (n + 3) / 4; i++) buffer[i] = ntohl(buffer[i]);
    return n;
}

int cmdWrite(int fd, uint32_t id, int count, const uint32_t *words) {
    // A frame the host sends never carries more than a command buffer.
    uint32_t frame[kHeaderBytes / kWordBytes + kCmdBufferWords];
    if (count < 0 || count > kCmdBufferWords) return -1;
    frame[0] = htonl(id);
    frame[1] = htonl(static_cast<uint32_t>(count * kWordBytes));
    for (int i = 0; i < count; i++) frame[2 + i] = htonl(words[i]);
    int total = kHeaderBytes + count * kWordBytes;
    if (fullWrite(fd, frame, total) < 0) return -1;
    return total;
}
