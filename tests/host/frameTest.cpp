// Frame I/O of the command channel, over real pipes in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "host/bidiCommon.h"
#include "host/bidiConstants.h"

namespace {

// Owns both ends of one pipe for a single test. Both ends start at -1 and return to -1 once
// closed, so the destructor's closeWriter call is harmless after an explicit one.
class Pipe {
public:
    // A failed pipe() is only recorded as a test failure, and both ends then stay -1.
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        closeWriter();
        close(ends[0]);
    }
    int reader() const { return ends[0]; }
    int writer() const { return ends[1]; }
    // Writes everything in one write() call from the test's own thread. The bytes must fit in the
    // pipe's buffer, or the call blocks with no reader to empty it.
    void put(const std::vector<unsigned char> &bytes) {
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Resetting to -1 keeps a second call, such as the one in the destructor, from closing a
    // descriptor number that may since have been reused.
    void closeWriter() {
        if (ends[1] >= 0) close(ends[1]);
        ends[1] = -1;
    }
    // Everything written so far (the writer must be closed first).
    std::vector<unsigned char> drain() {
        // The zero poll timeout means drain never blocks. Once the writer is closed, poll still
        // reports the end ready, read returns 0 and the loop ends. With the writer open and the
        // pipe empty, poll returns 0 and the loop ends as well.
        std::vector<unsigned char> bytes;
        unsigned char chunk[512];
        struct pollfd wait = {ends[0], POLLIN, 0};
        while (poll(&wait, 1, 0) > 0) {
            ssize_t n = read(ends[0], chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

private:
    int ends[2] = {-1, -1};
};

// Builds the 8-byte frame header: id, then length, each big-endian. For example, id 0x01020304
// becomes bytes 1,2,3,4, and length 0xFFFFFFFF becomes FF FF FF FF, which the header tests expect
// to read back as -1.
std::vector<unsigned char> header(uint32_t id, uint32_t length) {
    return {static_cast<unsigned char>(id >> 24),     static_cast<unsigned char>(id >> 16),
            static_cast<unsigned char>(id >> 8),      static_cast<unsigned char>(id),
            static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8),  static_cast<unsigned char>(length)};
}

// Yields count bytes counting up from first, wrapping modulo 256 through the cast. bytesOf(256, 0)
// gives 0..255, so its last four bytes FC FD FE FF make up the word 0xFCFDFEFF.
std::vector<unsigned char> bytesOf(int count, unsigned char first) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < count; i++) bytes.push_back(static_cast<unsigned char>(first + i));
    return bytes;
}

}  // namespace

TEST(hostFrameIO, fullReadCollectsPiecesAndReportsEndOfFile) {
    Pipe channel;
    channel.put({1, 2, 3});
    channel.put({4, 5});
    unsigned char buffer[5] = {};
    EXPECT_EQ(fullRead(channel.reader(), buffer, 5), 5);
    EXPECT_EQ(memcmp(buffer, "\1\2\3\4\5", 5), 0);

    channel.put({9});
    channel.closeWriter();
    // Only the single byte 9 is left before end of file, and the test expects 0 rather than the 1
    // byte that came.
    EXPECT_EQ(fullRead(channel.reader(), buffer, 4), 0) << "end of file after part of the data";
    EXPECT_EQ(fullRead(channel.reader(), buffer, 0), 0);
    // Per these expectations, a negative count comes back unchanged and a bad descriptor gives -1.
    EXPECT_EQ(fullRead(channel.reader(), buffer, -3), -3);
    EXPECT_EQ(fullRead(-1, buffer, 4), -1);
}

TEST(hostFrameIO, fullWriteSendsEverythingOrFails) {
    Pipe channel;
    // 300000 bytes cannot fit in the pipe, so a child process writes while the parent reads. A
    // single thread would block inside fullWrite.
    std::vector<unsigned char> big = bytesOf(300000, 7);  // more than a pipe holds
    int reader = channel.reader();
    std::vector<unsigned char> got;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code whether fullWrite returned the full count. _exit
    // skips the child's copy of the Pipe destructor.
    if (child == 0) {
        _exit(fullWrite(channel.writer(), big.data(), static_cast<int>(big.size())) ==
                      static_cast<int>(big.size())
                  ? 0
                  : 1);
    }
    // The parent's own copy of the writer must be closed first, or read never sees end of file
    // after the child exits.
    channel.closeWriter();
    unsigned char chunk[4096];
    ssize_t n;
    while ((n = read(reader, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
    int status;
    waitpid(child, &status, 0);
    // A wait status of 0 means the child exited normally with code 0, so the full count was
    // written.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, big);
    EXPECT_EQ(fullWrite(-1, "x", 1), -1);
}

TEST(hostFrameIO, headerGivesIdAndSignedLength) {
    Pipe channel;
    channel.put(header(0x01020304, 0xFFFFFFFF));
    uint32_t id = 0;
    // The header is read even though its length is negative: the id is stored and the length comes
    // back as signed -1.
    EXPECT_EQ(cmdReadHeader(channel.reader(), &id), -1);
    EXPECT_EQ(id, 0x01020304u);

    // Only 6 of the 8 header bytes arrive before end of file.
    channel.put({0, 0, 0, 3, 0, 0});
    channel.closeWriter();
    id = 77;
    bool closed = false;
    EXPECT_EQ(cmdReadHeader(channel.reader(), &id, &closed), -1);
    EXPECT_EQ(id, 77u) << "a short header leaves the id unset";
    EXPECT_TRUE(closed);
}

TEST(hostFrameIO, lengthZeroGivesZeroedBuffer) {
    Pipe channel;
    channel.put(header(bidi::kCmdEndJob, 0));
    uint32_t buffer[bidi::kCmdBufferWords];
    // The 0xAB fill shows whether cmdRead really zeroes every word for an empty payload.
    memset(buffer, 0xAB, sizeof buffer);
    uint32_t id = 0;
    EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes), 0);
    EXPECT_EQ(id, bidi::kCmdEndJob);
    for (uint32_t word : buffer) ASSERT_EQ(word, 0u);
}

TEST(hostFrameIO, partialLastWordReadsAsZeroPadded) {
    Pipe channel;
    std::vector<unsigned char> frame = header(bidi::kCmdStartRead, 5);
    // Payload words are big-endian. 00 00 01 02 gives 0x0102. The lone fifth byte 0x61 becomes the
    // top byte of word 1, padded with zeros to 0x61000000, and all later words are expected to be
    // 0.
    std::vector<unsigned char> payload = {0x00, 0x00, 0x01, 0x02, 0x61};
    frame.insert(frame.end(), payload.begin(), payload.end());
    channel.put(frame);
    uint32_t buffer[bidi::kCmdBufferWords];
    memset(buffer, 0xAB, sizeof buffer);
    uint32_t id = 0;
    EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes), 5);
    EXPECT_EQ(buffer[0], 0x0102u);
    EXPECT_EQ(buffer[1], 0x61000000u);
    EXPECT_EQ(buffer[2], 0u);
}

TEST(hostFrameIO, fullBufferAcceptedOneMoreRefusedWithoutReading) {
    Pipe channel;
    // A 256-byte payload fills 64 words, the most the test accepts. Its last word, buffer[63],
    // holds bytes FC FD FE FF.
    std::vector<unsigned char> frame = header(0x34, 256);
    std::vector<unsigned char> payload = bytesOf(256, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    channel.put(frame);
    uint32_t buffer[bidi::kCmdBufferWords];
    uint32_t id = 0;
    EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes), 256);
    EXPECT_EQ(buffer[63], 0xFCFDFEFFu);

    // 257 bytes: refused before any payload byte is taken, so the next read
    // sees the payload's first 8 bytes as a header.
    std::vector<unsigned char> tooLong = header(0x34, 257);
    // These 8 bytes sit where the refused frame's payload would begin, so the next cmdRead takes
    // them as a fresh header.
    std::vector<unsigned char> next = header(0x03, 0);
    tooLong.insert(tooLong.end(), next.begin(), next.end());
    channel.put(tooLong);
    bool closed = false;
    EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes, &closed), -1);
    // A refused length is not end of file, so closed stays false.
    EXPECT_FALSE(closed);
    EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes), 0);
    EXPECT_EQ(id, 0x03u);
}

TEST(hostFrameIO, negativeLengthRefusedWithoutReadingFurther) {
    // Both negative lengths are expected back as the result, with no payload consumed, so the
    // following header still parses.
    for (int32_t length : {-1, -5}) {
        Pipe channel;
        std::vector<unsigned char> frame = header(0x11, static_cast<uint32_t>(length));
        std::vector<unsigned char> next = header(0x12, 0);
        frame.insert(frame.end(), next.begin(), next.end());
        channel.put(frame);
        uint32_t buffer[bidi::kCmdBufferWords];
        uint32_t id = 0;
        EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes), length);
        EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes), 0);
        EXPECT_EQ(id, 0x12u);
    }
}

TEST(hostFrameIO, endOfFileInsidePayloadReturnsZeroAndMarksClosed) {
    Pipe channel;
    // The header promises 4 payload bytes but only 2 arrive before the writer closes.
    std::vector<unsigned char> frame = header(0x11, 4);
    frame.push_back(0);
    frame.push_back(0);
    channel.put(frame);
    channel.closeWriter();
    uint32_t buffer[bidi::kCmdBufferWords];
    uint32_t id = 0;
    bool closed = false;
    EXPECT_EQ(cmdRead(channel.reader(), &id, buffer, bidi::kCmdBufferBytes, &closed), 0);
    EXPECT_TRUE(closed);
}

TEST(hostFrameIO, writtenFramesHaveExactBytes) {
    struct Case {
        uint32_t id;
        std::vector<uint32_t> words;
        std::vector<unsigned char> bytes;
    };
    // Each expected frame is the big-endian id, a length of 4 bytes per word, then the words
    // big-endian. For example, 0x21 with two words has length 8, and its 16 bytes are the return
    // value.
    const Case cases[] = {
        {bidi::kReplyResult, {}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {bidi::kReplyError, {}, {0x80, 0, 0, 1, 0, 0, 0, 0}},
        {bidi::kReplyResult, {0xFFFFFFFF}, {0x80, 0, 0, 0, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {bidi::kReplyResult, {0}, {0x80, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
        {0x21, {1, 0x01020304}, {0, 0, 0, 0x21, 0, 0, 0, 8, 0, 0, 0, 1, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        Pipe channel;
        int expected = static_cast<int>(c.bytes.size());
        EXPECT_EQ(cmdWrite(channel.writer(), c.id, static_cast<int>(c.words.size()),
                           c.words.empty() ? nullptr : c.words.data()),
                  expected);
        // The writer is closed before drain so that drain stops at end of file.
        channel.closeWriter();
        EXPECT_EQ(channel.drain(), c.bytes) << "frame id " << std::hex << c.id;
    }
    EXPECT_EQ(cmdWrite(-1, bidi::kReplyError, 0, nullptr), -1);
    // A word count one above the buffer's capacity is expected to be refused with -1, even on an
    // open descriptor.
    EXPECT_EQ(cmdWrite(1, bidi::kReplyResult, bidi::kCmdBufferWords + 1, nullptr), -1);
}
