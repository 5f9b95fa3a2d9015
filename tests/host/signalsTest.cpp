// bidihost as a process: signals, SIGHUP reply suppression, and the end of the
// command channel.
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <string>
#include <vector>

#include "tests/host/hostHarness.h"

using namespace bidi;

namespace {

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool killedBy(int status, int signalId) { return WIFSIGNALED(status) && WTERMSIG(status) == signalId; }

struct Suppressed {
    const char *name;
    int32_t state;      // entered before the command
    const char *block;  // the library call that waits for the signal
    uint32_t id;
    std::vector<uint32_t> words;
};

// The six commands that send nothing when a SIGHUP came during them.
const Suppressed kSuppressed[] = {
    {"StartRead", kStateIdle, "StartRead", kCmdStartRead, {1, 0}},
    {"Read", kStateReading, "Read", kCmdRead, {16}},
    {"EndRead", kStateReading, "EndRead", kCmdEndRead, {}},
    {"StartWrite", kStateIdle, "StartWrite", kCmdStartWrite, {}},
    {"Write", kStateWriting, "CanDataWriteRequest", kCmdWrite, {4}},
    {"EndWrite", kStateWriting, "EndWrite", kCmdEndWrite, {}},
};

}  // namespace

class hostSignals : public HostTest {
protected:
    void enter(int32_t state) {
        if (state == kStateReading) {
            command(kCmdStartRead, {1, 0}, 0);
            EXPECT_EQ(readData(1), std::string(1, '\0'));
        } else if (state == kStateWriting) {
            command(kCmdStartWrite, {}, 0);
        }
    }
    // SIGHUP once the host waits (in its loop or in a blocked library call).
    void hangUp() {
        waitBlocked(host.pid);
        ASSERT_EQ(kill(host.pid, SIGHUP), 0);
        waitSignalTaken(host.pid);
    }
    // The call is in the library once its log line is there.
    void waitForCall(const std::string &prefix) {
        for (int i = 0; i < kReplyWaitMs; i++) {
            std::vector<std::string> lines = log();
            if (!lines.empty() && lines.back().rfind(prefix, 0) == 0) return;
            usleep(1000);
        }
        ADD_FAILURE() << "no library call " << prefix;
    }
};

TEST_F(hostSignals, hangUpDuringTheCallSuppressesTheReplyAndData) {
    for (const Suppressed &c : kSuppressed) {
        SCOPED_TRACE(c.name);
        startSession();
        enter(c.state);
        script(std::string("Block ") + c.block + "\nRead would-be-sent\n");
        send(c.id, c.words);
        waitForCall(c.block);
        hangUp();
        expectNoReply();
        expectNoData();
        script("");
        command(kCmdGetCap, {2}, 0);  // the flag is cleared after the command
        expectNoData();
        bidiClientClose(&host);
        if (HasFailure()) return;
    }
}

TEST_F(hostSignals, hangUpDuringTheCallStillAnswersJobCommandsAndCtrl) {
    startSession();
    const std::vector<std::pair<const char *, std::vector<uint32_t>>> commands = {
        {"StartJob", {1}}, {"CancelJob", {1}}, {"EndJob", {}}, {"Ctrl", {2, 0}}};
    const uint32_t ids[] = {kCmdStartJob, kCmdCancelJob, kCmdEndJob, kCmdCtrl};
    for (size_t i = 0; i < commands.size(); i++) {
        SCOPED_TRACE(commands[i].first);
        script(std::string("Block ") + commands[i].first + "\n");
        send(ids[i], commands[i].second);
        waitForCall(commands[i].first);
        hangUp();
        expectResult(0);
    }
    script("");
    refused(kCmdEndJob);  // EndJob succeeded: idle again
}

TEST_F(hostSignals, hangUpWhileWaitingSuppressesTheNextCommandOnly) {
    startSession();
    hangUp();
    send(kCmdStartRead, {1, 0});
    expectNoReply();
    expectNoData();
    command(kCmdEndRead, {}, 0);  // the read had started all the same
    hangUp();
    command(kCmdGetCap, {2}, 0);     // GetCap does not look at the flag...
    command(kCmdStartWrite, {}, 0);  // ...and the flag was cleared after it
    EXPECT_EQ(callsAfterNew(),
              (std::vector<std::string>{"StartRead 1 -", "EndRead", "GetCap 2", "StartWrite"}));
}

TEST_F(hostSignals, hangUpDuringWriteBeforeTheDataLeavesThemUnread) {
    startSession();
    command(kCmdStartWrite, {}, 0);
    script("Block CanDataWriteRequest\n");
    send(kCmdWrite, {3});
    waitForCall("CanDataWriteRequest");
    hangUp();
    expectNoReply();
    script("");
    ASSERT_EQ(bidiClientWriteAll(host.dataInFd, "abc", 3), 3);
    command(kCmdCtrl, {1, 3}, 0);
    EXPECT_EQ(callsAfterNew().back(), "Ctrl 1 3 616263");
}

TEST_F(hostSignals, hangUpInsideAFrameLetsTheReadGoOn) {
    startSession();
    const unsigned char getCap[] = {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 2};
    ASSERT_EQ(bidiClientWriteAll(host.cmdFd, getCap, 6), 6);
    // Once the host has taken the six bytes it waits inside the header read.
    int waiting = -1;
    for (int i = 0; i < kReplyWaitMs && waiting != 0; i++) {
        ASSERT_EQ(ioctl(host.cmdFd, FIONREAD, &waiting), 0);
        usleep(1000);
    }
    ASSERT_EQ(waiting, 0) << "the host did not read the start of the frame";
    hangUp();
    ASSERT_EQ(bidiClientWriteAll(host.cmdFd, getCap + 6, 6), 6);
    expectResult(0);                 // the read was resumed and the frame executed
    command(kCmdStartWrite, {}, 0);  // the flag was cleared after it
}

TEST_F(hostSignals, hangUpWhileWriteWaitsForItsDataDropsThem) {
    startSession();
    command(kCmdStartWrite, {}, 0);
    command(kCmdWrite, {3}, 3);
    hangUp();  // the host waits in the read of the granted data
    ASSERT_EQ(bidiClientWriteAll(host.dataInFd, "abc", 3), 3);
    command(kCmdGetCap, {2}, 0);  // the read went on; its data were dropped
    command(kCmdEndWrite, {}, 0);
    EXPECT_EQ(callsAfterNew(),
              (std::vector<std::string>{"StartWrite", "CanDataWriteRequest 2 0", "GetCap 2", "EndWrite"}));
}

TEST_F(hostSignals, hangUpDuringNewMakesItFinal) {
    script("Block New\n");
    start();
    send(kCmdNew, {1});
    waitForCall("New");
    hangUp();
    expectNoReply();
    script("");
    send(kCmdGetCap, {2});
    expectNoReply();  // no command runs after it
    hangUp();
    EXPECT_TRUE(exitedWith(waitStatus(), 1));
}

TEST_F(hostSignals, terminateBeforeNewUsesTheDefaultAction) {
    for (int signalId : {SIGTERM, SIGHUP, SIGPIPE}) {
        start();
        command(kCmdGetCap, {2}, 0);  // the loop runs; New has not been called
        ASSERT_EQ(kill(host.pid, signalId), 0);
        EXPECT_TRUE(killedBy(waitStatus(), signalId)) << signalId;
        bidiClientClose(&host);
    }
}

TEST_F(hostSignals, terminateAfterNewEndsWithStatusOne) {
    startSession();
    hangUp();
    command(kCmdGetCap, {2}, 0);  // SIGHUP alone does not end it
    ASSERT_EQ(kill(host.pid, SIGTERM), 0);
    EXPECT_TRUE(exitedWith(waitStatus(), 1));
}

TEST_F(hostSignals, terminateWhileTheLibraryWaitsEndsWithStatusOne) {
    startSession();
    script("Block GetCap\n");
    send(kCmdGetCap, {2});
    waitForCall("GetCap");
    ASSERT_EQ(kill(host.pid, SIGTERM), 0);
    EXPECT_TRUE(exitedWith(waitStatus(), 1));
}

TEST_F(hostSignals, vanishedReaderEndsWithStatusOne) {
    startSession();
    close(host.replyFd);
    host.replyFd = -1;
    send(kCmdGetCap, {2});  // its reply raises SIGPIPE
    EXPECT_TRUE(exitedWith(waitStatus(), 1));
}

TEST_F(hostSignals, endOfCommandChannelEndsWithStatusOne) {
    struct Case {
        const char *why;
        bool withNew;
        std::vector<unsigned char> tail;  // sent before closing
    };
    const Case cases[] = {
        {"before New", false, {}},
        {"after New", true, {}},
        {"inside a header", true, {0, 0, 0, 0x11, 0, 0}},
        {"inside a payload", true, {0, 0, 0, 0x11, 0, 0, 0, 4, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.withNew)
            startSession();
        else
            start();
        if (!c.tail.empty()) {
            ASSERT_EQ(bidiClientWriteAll(host.cmdFd, c.tail.data(), c.tail.size()),
                      static_cast<int>(c.tail.size()));
        }
        close(host.cmdFd);
        host.cmdFd = -1;
        EXPECT_TRUE(exitedWith(waitStatus(), 1));
        char byte;
        EXPECT_EQ(bidiClientReadExact(host.replyFd, &byte, 1, kReplyWaitMs), 0) << "no reply";
        bidiClientClose(&host);
    }
    for (const std::string &call : log())
        EXPECT_EQ(call.rfind("New ", 0), 0u) << "a cut frame is not executed: " << call;
}

TEST_F(hostSignals, unusableCommandDescriptorEndsWithStatusOne) {
    // The last --cmd-write-fd wins: a descriptor the host does not have.
    startWith(buildPath("host/bidihost-script"), {"--output-fd=41", "--input-fd=42", "--cmd-write-fd=999"});
    EXPECT_TRUE(exitedWith(waitStatus(), 1));
    EXPECT_EQ(readFile(logPath), "");
}

TEST_F(hostSignals, destroyThenCloseEndsWithStatusZero) {
    startSession();
    send(kCmdDestroy);
    close(host.cmdFd);
    host.cmdFd = -1;
    EXPECT_EQ(reply().length, 0);
    EXPECT_TRUE(exitedWith(waitStatus(), 0));
}
