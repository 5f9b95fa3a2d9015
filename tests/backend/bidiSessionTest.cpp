// The bidi session against the real bidihost, linked with the scriptable
// model library: capability answers, job start and end, the cancel mapping,
// status reads, and a plug-in that fails or dies during the job.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/common/bidiSession.h"
#include "backend/common/termRequested.h"
#include "tests/backend/backendHarness.h"

namespace {

using Lines = std::vector<std::string>;

// Each test gets a scratch directory, model files, a pipe whose write end serves as the device
// descriptor, and a plug-in directory linking kTestPlugin to the scripted bidihost. TearDown
// checks that no host process is left running or uncollected.
class backendSession : public ::testing::Test {
protected:
    void SetUp() override {
        installBackendSignals();
        ASSERT_EQ(pipe(device), 0);
        // The session finds its plug-in through DUPLINK_PLUGIN_DIR, so this must be set before any
        // open.
        setenv("DUPLINK_PLUGIN_DIR", makePluginDir(dir, kBidihostScript).c_str(), 1);
        ppd = writePpd(dir, 5);
        // termRequested is global and CancelMapping sets it, so each test starts it at 0.
        termRequested = 0;
    }
    void TearDown() override {
        // Also runs with a null session when a test never opened one, which
        // AbsentSessionIsAccepted shows is accepted.
        bidiSessionFree(session);
        close(device[0]);
        close(device[1]);
        EXPECT_TRUE(liveChildren().empty());
        EXPECT_EQ(zombieCount(), 0);
    }
    // Opens the session with the given script; expects it to open.
    void open(const std::string &script) {
        // The script is written before the open, so the host that the open starts finds it.
        writeFile(scriptPath, script);
        session = bidiSessionOpen(ppd.c_str(), device[1], "de_DE.UTF-8");
        ASSERT_NE(session, nullptr);
    }
    // Log lines after New.
    Lines calls() {
        Lines lines = readLines(logPath);
        // rfind(..., 0) == 0 tests for a prefix. The New line, which depends on device[1], is
        // dropped.
        if (!lines.empty() && lines[0].rfind("New ", 0) == 0) lines.erase(lines.begin());
        return lines;
    }

    ScratchDir dir;
    ModelFiles model{dir};
    // These references are declared after model, so they bind to members that are already
    // initialised.
    const std::string &scriptPath = model.script;
    const std::string &logPath = model.log;
    std::string ppd;
    int device[2] = {-1, -1};
    BidiSession *session = nullptr;
};

TEST_F(backendSession, OpenReadsThePpdAndStartsThePlugin) {
    open("GetCap 1\n");
    EXPECT_EQ(session->pluginName.value_or(""), kTestPlugin);
    EXPECT_EQ(session->readInterval, 5);
    EXPECT_TRUE(session->jobCapable);
    EXPECT_GE(session->statusFd, 0);
    EXPECT_EQ(session->language, "de_DE.UTF-8");
    std::string fd = std::to_string(device[1]);
    EXPECT_EQ(readLines(logPath), (Lines{"New " + fd + " " + fd + " -", "GetCap 2"}));
}

TEST_F(backendSession, CapabilityOneGivesJobControl) {
    open("GetCap 1\n");
    EXPECT_EQ(bidiSessionStartJob(session, 42), 0);
    EXPECT_EQ(bidiSessionEndJob(session), 0);
    EXPECT_FALSE(session->jobStarted);
    EXPECT_EQ(bidiSessionEndJob(session), -1);  // no job started any more
    bidiSessionDestroy(session);
    EXPECT_EQ(session->handle, nullptr);
    EXPECT_EQ(session->statusFd, -1);
    // The session struct stays readable after Destroy until TearDown frees it.
    EXPECT_EQ(calls(), (Lines{"GetCap 2", "StartJob 42", "EndJob", "Destroy"}));
}

TEST_F(backendSession, CapabilityZeroReadsStatusWithoutJobControl) {
    // The script text is "Read none\n" with an escaped newline, which the model turns into a real
    // one: 5 bytes, "none\n".
    open("GetCap 0\nRead none\\n\n");
    EXPECT_FALSE(session->jobCapable);
    EXPECT_EQ(bidiSessionStartJob(session, 42), -1);
    EXPECT_EQ(bidiSessionEndJob(session), -1);
    EXPECT_EQ(bidiSessionCancel(session), -1);
    EXPECT_EQ(bidiSessionStartRead(session, 1), 0);
    EXPECT_EQ(bidiSessionRead(session), 5);
    EXPECT_EQ(session->statusText, "none\n");
    EXPECT_EQ(bidiSessionEndRead(session), 0);
    // Each read asks for a 512-byte buffer.
    EXPECT_EQ(calls(), (Lines{"GetCap 2", "StartRead 1 de_DE.UTF-8", "Read 512", "EndRead"}));
}

TEST_F(backendSession, CapabilityMinusOneTearsThePluginDown) {
    open("GetCap -1\n");
    EXPECT_EQ(session->handle, nullptr);
    EXPECT_EQ(session->statusFd, -1);
    EXPECT_FALSE(session->jobCapable);
    EXPECT_EQ(bidiSessionStartJob(session, 42), -1);
    EXPECT_EQ(bidiSessionStartRead(session, 1), -1);
    EXPECT_EQ(bidiSessionRead(session), -1);
    EXPECT_EQ(bidiSessionCancel(session), -1);
    EXPECT_EQ(bidiSessionEndRead(session), 0);  // no read was open
    EXPECT_EQ(calls(), (Lines{"GetCap 2", "Destroy"}));
}

TEST_F(backendSession, RefusedJobStartIsNotRepeatedButEnded) {
    open("GetCap 1\nStartJob -3\n");
    // -3 is returned as it is and marks the job refused. The second start returns -1 without
    // reaching the plug-in (no "StartJob 43" in the log), yet EndJob is still passed on.
    EXPECT_EQ(bidiSessionStartJob(session, 42), -3);
    EXPECT_TRUE(session->jobStarted);
    EXPECT_TRUE(session->jobRefused);
    EXPECT_EQ(bidiSessionStartJob(session, 43), -1);
    EXPECT_EQ(bidiSessionEndJob(session), 0);
    EXPECT_EQ(calls(), (Lines{"GetCap 2", "StartJob 42", "EndJob"}));
}

TEST_F(backendSession, RefusedJobEndKeepsTheJobStarted) {
    open("GetCap 1\nEndJob -3\n");
    EXPECT_EQ(bidiSessionStartJob(session, 42), 0);
    EXPECT_EQ(bidiSessionEndJob(session), 0);
    EXPECT_TRUE(session->jobStarted);
    EXPECT_TRUE(session->jobRefused);
    EXPECT_EQ(bidiSessionStartJob(session, 43), -1);
}

TEST_F(backendSession, PluginFailureInJobStartTearsItDown) {
    open("GetCap 1\nStartJob -1\n");
    // A plug-in answer of -1 tears the host down ("Destroy"). jobStarted stays set, but with no
    // handle EndJob returns -1.
    EXPECT_EQ(bidiSessionStartJob(session, 42), -1);
    EXPECT_EQ(session->handle, nullptr);
    EXPECT_TRUE(session->jobStarted);
    EXPECT_EQ(bidiSessionEndJob(session), -1);
    EXPECT_EQ(calls(), (Lines{"GetCap 2", "StartJob 42", "Destroy"}));
}

TEST_F(backendSession, CancelMapping) {
    struct Row {
        int answer;
        int returned;
        bool termCleared;
        bool tornDown;
    };
    // Expected mapping from plug-in answer to return value: 0 gives 0 and clears termRequested, -1
    // gives -2 and tears down, -3 gives -4, -4 gives -3, and any other answer (7) gives -5.
    const Row rows[] = {
        {0, 0, true, false},    {-1, -2, false, true}, {-3, -4, false, false},
        {-4, -3, false, false}, {7, -5, false, false},
    };
    for (const Row &row : rows) {
        open("GetCap 1\nCancelJob " + std::to_string(row.answer) + "\n");
        bidiSessionStartJob(session, 42);
        termRequested = 1;
        EXPECT_EQ(bidiSessionCancel(session), row.returned) << row.answer;
        EXPECT_EQ(termRequested == 0, row.termCleared) << row.answer;
        EXPECT_EQ(session->handle == nullptr, row.tornDown) << row.answer;
        // Index 2 follows "GetCap 2" and "StartJob 42".
        EXPECT_EQ(calls().at(2), "CancelJob 42") << row.answer;
        // Freed and reset so TearDown does not free it again. The log is removed so the next row
        // reads only its own calls.
        bidiSessionFree(session);
        session = nullptr;
        unlink(logPath.c_str());
    }
}

TEST_F(backendSession, ThreeReadsAddUpInTheStatusText) {
    // The second read fills the whole 512-byte buffer, the third finds the script exhausted and
    // returns 0, and 100 + 512 = 612.
    std::string first(100, 'a'), second(512, 'b');
    open("Read " + first + "\nRead " + second + "\n");
    EXPECT_EQ(bidiSessionRead(session), 100);  // opens the read itself
    EXPECT_TRUE(session->reading);
    EXPECT_EQ(bidiSessionRead(session), 512);
    EXPECT_EQ(bidiSessionRead(session), 0);
    EXPECT_EQ(session->statusLength, 612);
    EXPECT_EQ(session->statusText, first + second);
    EXPECT_EQ(bidiSessionStartRead(session, 1), -1);  // already reading
    EXPECT_EQ(bidiSessionEndRead(session), 0);
    EXPECT_FALSE(session->reading);
    EXPECT_TRUE(session->statusText.empty());
    // A new read starts with empty text.
    EXPECT_EQ(bidiSessionStartRead(session, 1), 0);
    EXPECT_EQ(session->statusLength, 0);
}

TEST_F(backendSession, StatusWithNulBytesStaysInsideTheText) {
    // Expects statusLength to count all 5 + 2 = 7 bytes, while statusText keeps each read's bytes
    // only up to its first NUL: "ab" + "ef".
    open("Read ab\\x00cd\nRead ef\n");
    EXPECT_EQ(bidiSessionRead(session), 5);
    EXPECT_EQ(bidiSessionRead(session), 2);
    EXPECT_EQ(session->statusLength, 7);
    EXPECT_EQ(session->statusText, "abef");
}

TEST_F(backendSession, PluginThatDiesMidJob) {
    open("GetCap 1\n");
    ASSERT_EQ(bidiSessionStartJob(session, 42), 0);
    ASSERT_EQ(bidiSessionStartRead(session, 1), 0);
    // The one live child is the host started by open, and SIGKILL makes it die mid-job.
    std::vector<pid_t> hosts = liveChildren();
    ASSERT_EQ(hosts.size(), 1u);
    kill(hosts[0], SIGKILL);
    EXPECT_EQ(bidiSessionRead(session), -1);
    EXPECT_EQ(bidiSessionEndRead(session), -1);
    EXPECT_EQ(session->handle, nullptr);
    EXPECT_EQ(session->statusFd, -1);
    EXPECT_EQ(bidiSessionEndJob(session), -1);
    EXPECT_EQ(bidiSessionCancel(session), -1);
    // Destroy is still accepted on a session whose host is already gone.
    bidiSessionDestroy(session);
}

TEST_F(backendSession, OpenFailures) {
    // Four failures: a null PPD path, a PPD without a plug-in line, a model whose New answers 0,
    // and a plug-in directory without the program.
    writeFile(scriptPath, "");
    EXPECT_EQ(bidiSessionOpen(nullptr, device[1], "C"), nullptr);
    std::string noPlugin = dir.file("none.ppd");
    writeFile(noPlugin, "*duplinkReadInterval: \"5\"\n");
    EXPECT_EQ(bidiSessionOpen(noPlugin.c_str(), device[1], "C"), nullptr);
    writeFile(scriptPath, "New 0\n");
    EXPECT_EQ(bidiSessionOpen(ppd.c_str(), device[1], "C"), nullptr);
    setenv("DUPLINK_PLUGIN_DIR", dir.path.c_str(), 1);  // no program there
    EXPECT_EQ(bidiSessionOpen(ppd.c_str(), device[1], "C"), nullptr);
}

TEST_F(backendSession, HungCapabilityQueryIsCutOffAfterThreeSeconds) {
    // The model blocks the capability query. The open still returns a session, but with no handle
    // and no job control.
    writeFile(scriptPath, "Block GetCap\n");
    time_t start = time(nullptr);
    session = bidiSessionOpen(ppd.c_str(), device[1], "C");
    ASSERT_NE(session, nullptr);
    // time() counts whole seconds, so a three-second cut-off can measure as 2.
    EXPECT_GE(time(nullptr) - start, 2);
    EXPECT_EQ(session->handle, nullptr);
    EXPECT_FALSE(session->jobCapable);
}

TEST_F(backendSession, AbsentSessionIsAccepted) {
    EXPECT_EQ(bidiSessionStartJob(nullptr, 1), -1);
    EXPECT_EQ(bidiSessionEndJob(nullptr), -1);
    EXPECT_EQ(bidiSessionCancel(nullptr), -1);
    EXPECT_EQ(bidiSessionStartRead(nullptr, 1), -1);
    EXPECT_EQ(bidiSessionRead(nullptr), -1);
    EXPECT_EQ(bidiSessionEndRead(nullptr), -1);
    bidiSessionDestroy(nullptr);
    bidiSessionFree(nullptr);
}

}  // namespace
