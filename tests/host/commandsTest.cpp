// bidihost as a process: the command table, the state rules and the session
// commands, against the scriptable model library.
#include <sys/wait.h>
#include <csignal>
#include <string>
#include <vector>

#include "tests/host/hostHarness.h"

using namespace bidi;

namespace {

// Names are matched to state values by position, so only 0 to 3 are valid inputs.
const char *stateName(int32_t state) {
    static const char *const kNames[] = {"idle", "reading", "writing", "in job"};
    return kNames[state];
}

// One host command as the table tests it: the id and payload words of its frame, plus what run
// expects and sends afterwards when the command is allowed.
struct Command {
    const char *name;
    uint32_t id;
    std::vector<uint32_t> words;
    int32_t result;    // when allowed, with the library's default answers
    std::string data;  // sent on data-in after the grant (Write) or frame (Ctrl)
    bool marker;       // a start-of-read marker follows the reply
};

// Each payload has the length its command accepts. Write asks for 3 bytes, expects the grant 3 and
// then supplies exactly 3 bytes. Ctrl's second word 2 matches the two bytes of xy. Only StartRead
// sets marker.
const Command kCommands[] = {
    {"New", kCmdNew, {1}, 0, "", false},
    {"GetCap", kCmdGetCap, {2}, 0, "", false},
    {"StartJob", kCmdStartJob, {5}, 0, "", false},
    {"EndJob", kCmdEndJob, {}, 0, "", false},
    {"CancelJob", kCmdCancelJob, {5}, 0, "", false},
    {"StartRead", kCmdStartRead, {1, 0}, 0, "", true},
    {"EndRead", kCmdEndRead, {}, 0, "", false},
    {"Read", kCmdRead, {16}, 0, "", false},
    {"StartWrite", kCmdStartWrite, {}, 0, "", false},
    {"EndWrite", kCmdEndWrite, {}, 0, "", false},
    {"Write", kCmdWrite, {3}, 3, "abc", false},
    {"Ctrl", kCmdCtrl, {7, 2}, 0, "xy", false},
};

// A linear search by name. An unknown name silently yields the first row, New, so a misspelt name
// in the state table would test New instead.
const Command &commandNamed(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return c;
    return kCommands[0];
}

// One cell of the state rules: a command issued in a state, whether the host accepts it, and the
// state the probe must find afterwards. Refused commands leave the state as it was.
struct StateRow {
    int32_t state;
    const char *command;
    bool allowed;
    int32_t after;  // state after the command
};

// The state rules: every command in every state.
const StateRow kStateTable[] = {
    {kStateIdle, "New", true, kStateIdle},
    {kStateReading, "New", true, kStateIdle},
    {kStateWriting, "New", true, kStateIdle},
    {kStateInJob, "New", true, kStateIdle},
    {kStateIdle, "GetCap", true, kStateIdle},
    {kStateReading, "GetCap", true, kStateReading},
    {kStateWriting, "GetCap", true, kStateWriting},
    {kStateInJob, "GetCap", true, kStateInJob},
    {kStateIdle, "StartJob", true, kStateInJob},
    {kStateReading, "StartJob", true, kStateInJob},
    {kStateWriting, "StartJob", true, kStateInJob},
    {kStateInJob, "StartJob", false, kStateInJob},
    {kStateIdle, "EndJob", false, kStateIdle},
    {kStateReading, "EndJob", false, kStateReading},
    {kStateWriting, "EndJob", false, kStateWriting},
    {kStateInJob, "EndJob", true, kStateIdle},
    {kStateIdle, "CancelJob", true, kStateIdle},
    {kStateReading, "CancelJob", true, kStateReading},
    {kStateWriting, "CancelJob", true, kStateWriting},
    {kStateInJob, "CancelJob", true, kStateInJob},
    {kStateIdle, "StartRead", true, kStateReading},
    {kStateReading, "StartRead", false, kStateReading},
    {kStateWriting, "StartRead", false, kStateWriting},
    {kStateInJob, "StartRead", true, kStateReading},
    {kStateIdle, "EndRead", false, kStateIdle},
    {kStateReading, "EndRead", true, kStateIdle},
    {kStateWriting, "EndRead", false, kStateWriting},
    {kStateInJob, "EndRead", false, kStateInJob},
    {kStateIdle, "Read", false, kStateIdle},
    {kStateReading, "Read", true, kStateReading},
    {kStateWriting, "Read", false, kStateWriting},
    {kStateInJob, "Read", false, kStateInJob},
    {kStateIdle, "StartWrite", true, kStateWriting},
    {kStateReading, "StartWrite", false, kStateReading},
    {kStateWriting, "StartWrite", false, kStateWriting},
    {kStateInJob, "StartWrite", true, kStateWriting},
    {kStateIdle, "EndWrite", false, kStateIdle},
    {kStateReading, "EndWrite", false, kStateReading},
    {kStateWriting, "EndWrite", true, kStateIdle},
    {kStateInJob, "EndWrite", false, kStateInJob},
    {kStateIdle, "Write", false, kStateIdle},
    {kStateReading, "Write", false, kStateReading},
    {kStateWriting, "Write", true, kStateWriting},
    {kStateInJob, "Write", false, kStateInJob},
    {kStateIdle, "Ctrl", true, kStateIdle},
    {kStateReading, "Ctrl", true, kStateReading},
    {kStateWriting, "Ctrl", true, kStateWriting},
    {kStateInJob, "Ctrl", true, kStateInJob},
};

}  // namespace

// enter puts a fresh session into a state, run issues one command, and probeState reads the state
// back. Each state-table row uses all three in that order.
class hostCommands : public HostTest {
protected:
    // Runs a command of the table: its frame, then its data and expected reply.
    void run(const Command &c, bool allowed) {
        send(c.id, c.words);
        // Ctrl's data are written before the reply is awaited, because the host reads them as part
        // of the command. Write's data only follow the grant reply.
        if (c.id == kCmdCtrl) {
            ASSERT_GE(bidiClientWriteAll(host.dataInFd, c.data.data(), c.data.size()), 0);
        }
        // A refused command sends no data, so nothing is left on data-in to be taken by a later
        // command.
        if (!allowed) {
            expectError();
            return;
        }
        expectResult(c.result);
        // The host reads at most the granted amount from data-in, so the data can only go out once
        // the grant has been read.
        if (c.id == kCmdWrite) {
            ASSERT_GE(bidiClientWriteAll(host.dataInFd, c.data.data(), c.data.size()), 0);
        }
        // A successful StartRead puts one zero byte on the data pipe. It must be drained here, or
        // a later readData would see it first.
        if (c.marker) {
            EXPECT_EQ(readData(1), std::string(1, '\0'));
        }
    }

    // A fresh session starts idle, so idle needs no command. Each other state is reached with its
    // single start command, never by way of another state.
    void enter(int32_t state) {
        if (state == kStateReading)
            run(commandNamed("StartRead"), true);
        else if (state == kStateWriting)
            run(commandNamed("StartWrite"), true);
        else if (state == kStateInJob)
            run(commandNamed("StartJob"), true);
    }

    // Finds the state without changing it: Read is allowed only while
    // reading, Write only while writing, EndJob (scripted to fail) only in job.
    int32_t probeState() {
        // EndJob is scripted to fail so that an accepted EndJob stays in the job.
        // CanDataWriteRequest 0 makes an accepted Write grant nothing, so no data are read. A Read
        // of 0 bytes returns nothing. All three probes therefore leave the state alone.
        script("EndJob -1\nCanDataWriteRequest 0\n");
        send(kCmdRead, {0});
        BidiReply read = reply();
        send(kCmdWrite, {0});
        BidiReply write = reply();
        send(kCmdEndJob);
        BidiReply endJob = reply();
        // The empty script restores the library's default answers for the command under test in
        // the next row.
        script("");
        // A result reply means the probe was accepted and an error reply means it was refused. At
        // most one probe may pass, and none passing means idle.
        int found = (read.id == kReplyResult) + (write.id == kReplyResult) + (endJob.id == kReplyResult);
        EXPECT_LE(found, 1);
        if (read.id == kReplyResult) return kStateReading;
        if (write.id == kReplyResult) return kStateWriting;
        return endJob.id == kReplyResult ? kStateInJob : kStateIdle;
    }
};

// Each row gets its own session so rows cannot disturb one another. The 48 rows are the twelve
// commands in each of the four states.
TEST_F(hostCommands, stateTable) {
    for (const StateRow &row : kStateTable) {
        SCOPED_TRACE(std::string(row.command) + " while " + stateName(row.state));
        startSession();
        enter(row.state);
        run(commandNamed(row.command), row.allowed);
        EXPECT_EQ(stateName(probeState()), std::string(stateName(row.after)));
        bidiClientClose(&host);
        // A fatal assertion inside run or enter only leaves that helper, so the loop stops here
        // instead of going on against a host in an unknown state.
        if (HasFatalFailure()) return;
    }
}

// Each end returns to the state its start left. After EndRead and EndWrite the session is in the
// job again, which is why the first EndJob is accepted and the second refused.
TEST_F(hostCommands, readAndWriteNestInsideAJob) {
    startSession();
    command(kCmdStartJob, {9}, 0);
    command(kCmdStartRead, {1, 0}, 0);
    EXPECT_EQ(readData(1), std::string(1, '\0'));
    command(kCmdEndRead, {}, 0);
    command(kCmdStartWrite, {}, 0);
    command(kCmdEndWrite, {}, 0);
    command(kCmdEndJob, {}, 0);
    refused(kCmdEndJob);
    EXPECT_EQ(callsAfterNew(), (std::vector<std::string>{"StartJob 9", "StartRead 1 -", "EndRead",
                                                         "StartWrite", "EndWrite", "EndJob"}));
}

// Every library result comes back unchanged as the reply. StartJob, StartRead and StartWrite
// switch state even when the library fails, and EndJob stays in the job when it fails.
TEST_F(hostCommands, libraryResultsPassThroughAndStartsChangeStateAnyway) {
    startSession();
    script(
        "GetCap 77\nStartJob -5\nEndJob -3\nCancelJob -4\nStartRead -3\nEndRead -6\n"
        "StartWrite -2\nEndWrite -7\n");
    command(kCmdGetCap, {2}, 77);
    command(kCmdStartJob, {1}, -5);
    command(kCmdEndJob, {}, -3);
    command(kCmdEndJob, {}, -3);  // still in job
    command(kCmdCancelJob, {1}, -4);
    command(kCmdStartRead, {1, 0}, -3);
    expectNoData();                // no marker after a refused read
    command(kCmdEndRead, {}, -6);  // still reading: EndRead accepted
    command(kCmdStartWrite, {}, -2);
    command(kCmdEndWrite, {}, -7);
    refused(kCmdEndWrite);  // the end restored the state whatever the library said
    // Entry 0 of the log is New. Entry 1 shows that GetCap passed the payload word 2 to the
    // library even though the library answered 77.
    EXPECT_EQ(log().at(1), "GetCap 2");
}

// CancelJob leaves the state alone, and EndWrite accepts a payload of any length, while EndJob
// with one word is refused in the next test.
TEST_F(hostCommands, cancelAndEndWriteTakeAnyPayload) {
    startSession();
    command(kCmdCancelJob, {3}, 0);
    refused(kCmdEndJob);  // still idle
    command(kCmdStartWrite, {}, 0);
    command(kCmdEndWrite, {1, 2, 3}, 0);
    EXPECT_EQ(callsAfterNew(), (std::vector<std::string>{"CancelJob 3", "StartWrite", "EndWrite"}));
}

// Each refusal happens before the library is called, so nothing follows New in the log.
TEST_F(hostCommands, wrongPayloadLengthsAreRefused) {
    startSession();
    refused(kCmdGetCap, {});
    refused(kCmdGetCap, {1, 2});
    refused(kCmdStartJob, {});
    refused(kCmdEndJob, {1});
    refused(kCmdCancelJob, {});
    refused(kCmdRead, {1, 2});
    refused(kCmdStartWrite, {1});
    refused(kCmdWrite, {});
    refused(kCmdCtrl, {1});
    // StartRead needs at least its two words, so seven bytes are too few. GetCap takes exactly one
    // word, so five bytes are refused.
    sendRaw(kCmdStartRead, 7, {0, 0, 0, 1, 0, 0, 0});
    expectError();
    sendRaw(kCmdGetCap, 5, {0, 0, 0, 2, 0});
    expectError();
    EXPECT_EQ(callsAfterNew(), std::vector<std::string>{});
}

// Each unknown id is refused with its two-word payload consumed. The GetCap right after still gets
// its normal answer, which shows the frames stay in step.
TEST_F(hostCommands, unknownIdsAreRefusedAndTheLoopGoesOn) {
    startSession();
    for (uint32_t id : {0x00u, 0x04u, 0x10u, 0x14u, 0x20u, 0x24u, 0x30u, 0x35u, 0x80000000u}) {
        SCOPED_TRACE(id);
        refused(id, {1, 2});
        command(kCmdGetCap, {2}, 0);
    }
}

TEST_F(hostCommands, framesThatCannotBeReadGetNoReply) {
    startSession();
    // Over the buffer: refused without reading the payload, whose first 8
    // bytes then read as the next header (here a GetCap without payload).
    std::vector<unsigned char> payload = {0, 0, 0, 3, 0, 0, 0, 0};
    payload.resize(257, 0);
    // The declared length is 257, but only the first 8 bytes are sent; the rest of the resized
    // vector is never written.
    sendRaw(kCmdCtrl, 257, {payload.begin(), payload.begin() + 8});
    expectError();  // the GetCap without its word
    // A negative length gets no reply at all. The GetCap that follows shows the host still takes
    // the next frame.
    sendRaw(kCmdStartJob, -1, {});
    expectNoReply();
    command(kCmdGetCap, {2}, 0);
    // A full 256-byte payload is taken.
    std::vector<uint32_t> words(64, 0);
    // 64 words make 256 bytes, which the host reads in full. The error is for the state, not the
    // length.
    send(kCmdEndWrite, words);
    expectError();  // not writing
}

// Each accepted version gets its own host. 0x00010001 is the only version here that New answers
// with -1.
TEST_F(hostCommands, newChecksVersionAndLength) {
    for (uint32_t version : {0x00010000u, 1u, 0u, 0xFFFFFFFBu}) {
        start();
        command(kCmdNew, {version}, 0);
        bidiClientClose(&host);
    }

    start();
    command(kCmdNew, {0x00010001}, -1);
    send(kCmdGetCap, {2});
    expectNoReply();  // a failed New is final
    // The handlers were never installed: SIGHUP ends the host by default.
    kill(host.pid, SIGHUP);
    int status = waitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    EXPECT_EQ(log().size(), 4u) << "the library is not opened for a newer version";
    bidiClientClose(&host);

    start();
    // A two-word New is refused but the host keeps reading frames. The one-word New that follows
    // gets no reply, and the host then ends only when killed by SIGTERM.
    refused(kCmdNew, {1, 2});
    send(kCmdNew, {1});
    expectNoReply();
    kill(host.pid, SIGTERM);
    status = waitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(hostCommands, newRefusedByTheLibraryEndsAtTheNextSignal) {
    // Scripted so the library's New answers 0, which the host turns into the -1 reply below.
    script("New 0\n");
    start();
    command(kCmdNew, {1}, -1);
    send(kCmdGetCap, {2});
    expectNoReply();
    // Unlike a failed version check, a refusal by the library means the host waits for a signal
    // and then exits with status 1 instead of being killed by it.
    waitBlocked(host.pid);   // a signal before the wait would not end it
    kill(host.pid, SIGHUP);  // handled now: the wait ends with status 1
    int status = waitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(log(), (std::vector<std::string>{"New 42 41 test://printer"}));
}

// A New in the middle of a job returns to idle. The three log entries are the two News and the
// StartJob between them.
TEST_F(hostCommands, secondNewOpensAFurtherSession) {
    startSession();
    command(kCmdStartJob, {1}, 0);
    command(kCmdNew, {1}, 0);
    refused(kCmdEndJob);  // back to idle
    EXPECT_EQ(log().size(), 3u);
}

// Destroy is answered whatever its payload. Asking for 9 bytes and getting 8 shows nothing follows
// the reply before the host exits with status 0.
TEST_F(hostCommands, destroyAnswersEightBytesAndEndsWithStatusZero) {
    for (const std::vector<uint32_t> &payload : {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 2}}) {
        startSession();
        send(kCmdDestroy, payload);
        unsigned char bytes[9] = {};
        EXPECT_EQ(bidiClientReadExact(host.replyFd, bytes, 9, kReplyWaitMs), 8);
        const unsigned char expected[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::string(bytes, bytes + 8), std::string(expected, expected + 8));
        int status = waitStatus();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(log().back(), "Destroy");
        bidiClientClose(&host);
    }
}

// Once the library reports a communication error, every command gets -1 before its length or state
// is checked, and none of them reaches the library.
TEST_F(hostCommands, communicationFailureAnswersMinusOneBeforeAnyTest) {
    startSession();
    command(kCmdStartRead, {1, 0}, 0);
    EXPECT_EQ(readData(1), std::string(1, '\0'));
    script("IsPrinterCommunicationError 1\n");
    // Wrong lengths, wrong states and right ones alike.
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> commands = {
        {kCmdGetCap, {}}, {kCmdGetCap, {2}},       {kCmdStartJob, {}},   {kCmdStartJob, {1}},
        {kCmdEndJob, {}}, {kCmdCancelJob, {1, 2}}, {kCmdStartRead, {1}}, {kCmdStartRead, {1, 0}},
        {kCmdRead, {}},   {kCmdRead, {4}},         {kCmdEndRead, {1}},   {kCmdStartWrite, {}},
        {kCmdWrite, {4}}, {kCmdEndWrite, {}},      {kCmdCtrl, {1, 0}},   {kCmdCtrl, {}},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.first);
        command(c.first, c.second, -1);
    }
    // Only the StartRead issued before the error was scripted reached the library.
    EXPECT_EQ(callsAfterNew(), std::vector<std::string>{"StartRead 1 -"});
    // The state did not change: still reading once the printer is back.
    script("");
    // With the error cleared, EndRead is accepted, so the failed commands left the state as
    // reading.
    command(kCmdEndRead, {}, 0);
    send(kCmdDestroy);
    // Destroy still answers normally here, with a reply that carries no payload.
    EXPECT_EQ(reply().length, 0);
}
