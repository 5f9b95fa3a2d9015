// The installed bidihost with the default model library, against the printer
// emulator (and against plain pipes for the failure cases).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>

#include "tests/host/hostHarness.h"

using namespace bidi;

namespace {

// The emulator is started with this status interval, in milliseconds.
constexpr int kStatusIntervalMs = 20;
constexpr int kReadSize = 512;

}  // namespace

class hostPrinter : public HostTest {
protected:
    // The host is closed and the printer descriptor released before the emulator stops. The base
    // TearDown then removes the directory holding the emulator's link and record.
    void TearDown() override {
        bidiClientClose(&host);
        if (printerFd >= 0) close(printerFd);
        if (emulator.pid > 0) {
            EXPECT_TRUE(WIFEXITED(stopEmulator(&emulator)));
        }
        HostTest::TearDown();
    }

    void startPrinter(const std::string &status) {
        ASSERT_EQ(startEmulator(&emulator, dir, kStatusIntervalMs), 0);
        if (!status.empty()) writeFileAtomically(emulator.status, status);
        // One read-write descriptor on the emulator's link serves the host as both its printer
        // input and its printer output.
        printerFd = open(emulator.link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(printerFd, 0);
        ASSERT_EQ(bidiClientStart(&host, buildPath("host/bidihost"), printerFd, printerFd,
                                  "usb://Zorvane/Test", {}),
                  0);
        command(kCmdNew, {kProtocolVersion}, 0);
    }

    // Reads status until length bytes have come (or time is up).
    std::string readStatus(size_t length) {
        std::string text;
        // Makes at most 500 attempts. A positive result means that many bytes follow on data-out.
        // Otherwise the loop waits 10 ms and asks again.
        for (int i = 0; i < kReplyWaitMs / 10 && text.size() < length; i++) {
            send(kCmdRead, {kReadSize});
            BidiReply answer = reply();
            EXPECT_EQ(answer.id, kReplyResult);
            if (answer.result > 0)
                text += readData(answer.result);
            else
                usleep(10000);
        }
        return text;
    }

    PrinterEmulator emulator;
    int printerFd = -1;
};

TEST_F(hostPrinter, statusTextArrivesOnDataOut) {
    // The status holds CR, LF, a NUL and a 0xff byte. sizeof - 1 drops only the array's
    // terminating NUL and keeps the embedded one.
    static const char kStatus[] = "@STATUS READY\r\nCODE=10001\n\0\xff tail";
    const std::string status(kStatus, sizeof kStatus - 1);
    startPrinter(status);
    command(kCmdGetCap, {2}, 1);
    command(kCmdStartJob, {7}, 0);
    command(kCmdStartRead, {1, 0}, 0);
    // After StartRead, a single NUL byte is expected on data-out before any status text.
    EXPECT_EQ(readData(1), std::string(1, '\0'));
    EXPECT_EQ(readStatus(status.size()), status);

    // A changed status arrives too; an unchanged one is not sent again.
    const std::string next = "@STATUS PAPER OUT\r\n";
    writeFileAtomically(emulator.status, next);
    EXPECT_EQ(readStatus(next.size()), next);
    // Waiting five intervals (100 ms) gives the emulator time to report the unchanged status
    // again. The Read that follows must still answer 0.
    usleep(5 * kStatusIntervalMs * 1000);
    command(kCmdRead, {kReadSize}, 0);
    command(kCmdEndRead, {}, 0);
    command(kCmdEndJob, {}, 0);
}

TEST_F(hostPrinter, writeDataReachesThePrinterUnchanged) {
    startPrinter("");
    std::string job;
    // 8 rounds of all 256 byte values plus line endings and an escape sequence check that no byte
    // is translated on the way to the printer.
    for (int round = 0; round < 8; round++)
        for (int byte = 0; byte < 256; byte++) job += static_cast<char>(byte);
    job += "\r\n\n\r\x1b%-12345X";
    command(kCmdStartJob, {1}, 0);
    command(kCmdStartWrite, {}, 0);
    size_t sent = 0;
    int refusals = 0;
    while (sent < job.size()) {
        uint32_t piece = static_cast<uint32_t>(std::min<size_t>(700, job.size() - sent));
        send(kCmdWrite, {piece});
        BidiReply answer = reply();
        ASSERT_EQ(answer.id, kReplyResult);
        // A grant of 0 means the host takes nothing yet. The test retries after 1 ms, at most
        // kReplyWaitMs times.
        if (answer.result == 0) {
            ASSERT_LT(++refusals, kReplyWaitMs) << "the printer takes no data";
            usleep(1000);
            continue;
        }
        ASSERT_EQ(answer.result, static_cast<int32_t>(piece));
        // Data goes to dataInFd only after the host has granted exactly this piece.
        ASSERT_EQ(bidiClientWriteAll(host.dataInFd, job.data() + sent, piece), static_cast<int>(piece));
        sent += piece;
    }
    command(kCmdEndWrite, {}, 0);
    command(kCmdCtrl, {1, 0}, 0);
    command(kCmdEndJob, {}, 0);
    EXPECT_EQ(waitRecord(emulator, job.size()), job);
    send(kCmdDestroy);
    // The reply to Destroy carries no payload, and the host is then expected to exit with code 0.
    EXPECT_EQ(reply().length, 0);
    int status = waitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(hostPrinter, noStatusMeansReadAnswersZeroSoon) {
    startPrinter("");
    command(kCmdStartRead, {1, 0}, 0);
    EXPECT_EQ(readData(1), std::string(1, '\0'));
    command(kCmdRead, {kReadSize}, 0);
    command(kCmdGetCap, {3}, 0);
}

TEST_F(hostPrinter, hangUpOfThePrinterIsACommunicationError) {
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    // Clearing close-on-exec on this end alone means the host inherits only the read end of the
    // pipe.
    ASSERT_EQ(fcntl(input[0], F_SETFD, 0), 0);  // only the host's end is inherited
    ASSERT_EQ(bidiClientStart(&host, buildPath("host/bidihost"), input[0], -1, "", {}), 0);
    command(kCmdNew, {1}, 0);
    ASSERT_EQ(write(input[1], "last words", 10), 10);
    close(input[1]);
    close(input[0]);
    command(kCmdStartRead, {1, 0}, 0);
    EXPECT_EQ(readData(1), std::string(1, '\0'));
    // The 10 bytes sent before the hang-up are still delivered. After them Read answers 0, and
    // once the hang-up has shown up, GetCap and Read answer -1.
    command(kCmdRead, {kReadSize}, 10);  // what was sent before the hang-up
    EXPECT_EQ(readData(10), "last words");
    command(kCmdRead, {kReadSize}, 0);
    command(kCmdGetCap, {2}, -1);
    command(kCmdRead, {kReadSize}, -1);
}

TEST_F(hostPrinter, vanishedPrinterReaderIsACommunicationErrorNotACrash) {
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(output[1], F_SETFD, 0), 0);  // only the host's end is inherited
    ASSERT_EQ(bidiClientStart(&host, buildPath("host/bidihost"), -1, output[1], "", {}), 0);
    // The test drops its copy of the write end, so only the host holds it.
    close(output[1]);
    command(kCmdNew, {1}, 0);
    command(kCmdStartWrite, {}, 0);
    command(kCmdWrite, {4}, 4);
    ASSERT_EQ(bidiClientWriteAll(host.dataInFd, "data", 4), 4);
    char got[4];
    EXPECT_EQ(bidiClientReadExact(output[0], got, 4, kReplyWaitMs), 4);
    close(output[0]);
    // No reader left: nothing more is granted, and the host lives on.
    command(kCmdWrite, {4}, 0);
    command(kCmdGetCap, {2}, -1);
}

TEST_F(hostPrinter, emulatorRecordsReplacesItsLinkAndRemovesIt) {
    // A dangling link at the emulator's path must be replaced by the emulator.
    ASSERT_EQ(symlink("/nonexistent", (dir + "/printer").c_str()), 0);
    ASSERT_EQ(startEmulator(&emulator, dir, 0), 0);
    char target[64] = {};
    ASSERT_GT(readlink(emulator.link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);
    for (const char *piece : {"first\n", "second\r\n"}) {
        int fd = open(emulator.link.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bidiClientWriteAll(fd, piece, strlen(piece)), static_cast<int>(strlen(piece)));
        // 14 is the 6 bytes of "first\n" plus the 8 bytes of "second\r\n".
        close(fd);  // the emulator keeps the slave open: no hang-up
    }
    EXPECT_EQ(waitRecord(emulator, 14), "first\nsecond\r\n");
    int status = stopEmulator(&emulator);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat info;
    // After a clean stop, the link must no longer exist.
    EXPECT_NE(lstat((dir + "/printer").c_str(), &info), 0) << "link left behind";
}
