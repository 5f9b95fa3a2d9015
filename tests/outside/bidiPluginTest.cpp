// The bidi plug-in library against the real bidihost: starting and ending
// the plug-in, the commands it sends, the status descriptor, and a channel
// that stays in step when signals cut calls short.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "outside/bidiplugin/bidiPlugin.h"
#include "tests/backend/backendHarness.h"

namespace {

class backendPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        installBackendSignals();
        ASSERT_EQ(pipe(printer), 0);
    }
    void TearDown() override {
        close(printer[0]);
        close(printer[1]);
        EXPECT_EQ(zombieCount(), 0);
    }
    BidiHandle *start(const char *program, const char *uri = nullptr) {
        setenv("DUPLINK_PLUGIN_DIR", makePluginDir(dir, program).c_str(), 1);
        // The printer writes status into printer[1]; the host reads printer[0].
        return bidiNew(kTestPlugin, printer[1], printer[0], uri);
    }
    std::vector<std::string> log() { return readLines(logPath); }

    ScratchDir dir;
    ModelFiles model{dir};
    const std::string &scriptPath = model.script;
    const std::string &logPath = model.log;
    int printer[2] = {-1, -1};
};

bool readable(int fd) {
    pollfd watch = {fd, POLLIN, 0};
    return poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN);
}

void alarmIn(int ms) {
    itimerval timer = {};
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000L;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

TEST_F(backendPlugin, RefusesNamesThatAreNotLettersAndDigits) {
    setenv("DUPLINK_PLUGIN_DIR", makePluginDir(dir, kBidihostScript).c_str(), 1);
    for (const char *name : {"", "test-plugin", "test.plugin", "../plugins/testplugin", "a/b", "a b"}) {
        EXPECT_EQ(bidiNew(name, 1, 1, nullptr), nullptr) << name;
    }
    EXPECT_EQ(bidiNew(nullptr, 1, 1, nullptr), nullptr);
    EXPECT_TRUE(log().empty());
}

TEST_F(backendPlugin, MissingProgramOrRefusedNewLeavesNoChild) {
    setenv("DUPLINK_PLUGIN_DIR", dir.path.c_str(), 1);
    EXPECT_EQ(bidiNew("absent", 1, 1, nullptr), nullptr);
    writeFile(scriptPath, "New 0\n");
    EXPECT_EQ(start(kBidihostScript), nullptr);
    EXPECT_EQ(log(), (std::vector<std::string>{"New " + std::to_string(printer[0]) + " " +
                                               std::to_string(printer[1]) + " -"}));
    EXPECT_TRUE(liveChildren().empty());
}

TEST_F(backendPlugin, EachCallBecomesItsCommand) {
    writeFile(scriptPath, "GetCap 1\nStartJob -3\nEndJob 7\nCancelJob -4\nRead abc\n");
    BidiHandle *h = start(kBidihostScript, "usb://Zorvane/ZV100");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bidiGetCap(h, 2), 1);
    EXPECT_EQ(bidiStartJob(h, 42), -3);
    EXPECT_EQ(bidiStartRead(h, 1, "de_DE.UTF-8"), 0);
    char buffer[16] = {};
    EXPECT_EQ(bidiRead(h, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer), "ab");
    EXPECT_EQ(bidiEndRead(h), 0);
    EXPECT_EQ(bidiCancelJob(h, 42), -4);
    EXPECT_EQ(bidiEndJob(h), 7);
    bidiDestroy(h);
    EXPECT_TRUE(liveChildren().empty());
    std::string in = std::to_string(printer[0]), out = std::to_string(printer[1]);
    EXPECT_EQ(log(), (std::vector<std::string>{"New " + in + " " + out + " usb://Zorvane/ZV100", "GetCap 2",
                                               "StartJob 42", "StartRead 1 de_DE.UTF-8", "Read 2", "EndRead",
                                               "CancelJob 42", "EndJob", "Destroy"}));
}

TEST_F(backendPlugin, StatusDescriptorIsReadableWhileAReadWantsAsking) {
    writeFile(scriptPath, "Read none ready\\n\n");
    BidiHandle *h = start(kBidihostScript);
    ASSERT_NE(h, nullptr);
    int fd = bidiGetReadFD(h);
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(bidiStartRead(h, 1, "C"), 0);
    EXPECT_TRUE(waitUntil([&] { return readable(fd); }));  // the start-of-read marker
    char buffer[512];
    EXPECT_EQ(bidiRead(h, buffer, sizeof buffer), 11);
    EXPECT_EQ(std::string(buffer, 11), "none ready\n");
    EXPECT_FALSE(readable(fd));
    // Nothing more: the descriptor turns readable again for the next poll.
    EXPECT_EQ(bidiRead(h, buffer, sizeof buffer), 0);
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(bidiRead(h, buffer, sizeof buffer), 0);
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(bidiEndRead(h), 0);
    EXPECT_FALSE(readable(fd));
    // A read the plug-in refuses sends no marker.
    writeFile(scriptPath, "StartRead -5\n");
    EXPECT_EQ(bidiStartRead(h, 1, nullptr), -5);
    usleep(50000);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(bidiEndRead(h), 0);
    bidiDestroy(h);
    EXPECT_EQ(bidiGetReadFD(nullptr), -1);
}

TEST_F(backendPlugin, PluginThatDiedAnswersMinusOne) {
    writeFile(scriptPath, "GetCap 1\n");
    BidiHandle *h = start(kBidihostScript);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(bidiStartRead(h, 1, "C"), 0);
    std::vector<pid_t> hosts = liveChildren();
    ASSERT_EQ(hosts.size(), 1u);
    kill(hosts[0], SIGKILL);
    char buffer[512];
    EXPECT_EQ(bidiRead(h, buffer, sizeof buffer), -1);
    EXPECT_EQ(bidiEndRead(h), -1);
    EXPECT_EQ(bidiGetCap(h, 2), -1);
    EXPECT_EQ(bidiStartJob(h, 1), -1);
    EXPECT_EQ(bidiCancelJob(h, 1), -1);
    bidiDestroy(h);
    EXPECT_TRUE(liveChildren().empty());
}

TEST_F(backendPlugin, DestroyEndsAPluginThatHangs) {
    writeFile(scriptPath, "Block Destroy\n");
    BidiHandle *h = start(kBidihostScript);
    ASSERT_NE(h, nullptr);
    alarmIn(200);
    bidiDestroy(h);
    EXPECT_TRUE(liveChildren().empty());
}

TEST_F(backendPlugin, AlarmCutsGetCapShortAndDestroyStillEnds) {
    writeFile(scriptPath, "Block GetCap\n");
    BidiHandle *h = start(kBidihostScript);
    ASSERT_NE(h, nullptr);
    alarmIn(100);
    EXPECT_EQ(bidiGetCap(h, 2), -1);
    // The reply owed for GetCap never comes: the next call waits for it a
    // bounded time and then counts the plug-in as hung; Destroy ends it.
    EXPECT_EQ(bidiStartJob(h, 1), -1);
    EXPECT_EQ(bidiEndRead(h), -1);
    bidiDestroy(h);
    EXPECT_TRUE(liveChildren().empty());
}

TEST_F(backendPlugin, SignalsDoNotCutJobCallsShort) {
    // StartJob waits in the plug-in until it catches a signal. Meanwhile our
    // own alarm interrupts the wait for the reply, which must go on.
    writeFile(scriptPath, "Block StartJob\nStartJob 5\n");
    BidiHandle *h = start(kBidihostScript);
    ASSERT_NE(h, nullptr);
    std::vector<pid_t> hosts = liveChildren();
    ASSERT_EQ(hosts.size(), 1u);
    std::thread release([&] {
        usleep(300000);
        kill(hosts[0], SIGHUP);
    });
    alarmIn(100);
    EXPECT_EQ(bidiStartJob(h, 9), 5);
    release.join();
    EXPECT_EQ(bidiGetCap(h, 2), 0);
    bidiDestroy(h);
}

// The default model library waits 50 ms for printer status; an alarm at
// 10 ms cuts the read short while the host still works on it. Whatever the
// host then answers (nothing, or status that came meanwhile), the following
// calls must get their own replies.
TEST_F(backendPlugin, ReadCutShortKeepsTheChannelInStep) {
    BidiHandle *h = start(kBidihostDefault);
    ASSERT_NE(h, nullptr);
    char buffer[512];
    for (int statusAfterMs : {0, 20, 100}) {
        ASSERT_EQ(bidiStartRead(h, 1, "C"), 0) << statusAfterMs;
        alarmIn(10);
        EXPECT_EQ(bidiRead(h, buffer, sizeof buffer), -2) << statusAfterMs;
        usleep(statusAfterMs * 1000);
        ASSERT_EQ(write(printer[1], "none late\n", 10), 10);
        EXPECT_EQ(bidiGetCap(h, 2), 1) << statusAfterMs;
        EXPECT_EQ(bidiGetCap(h, 3), 0) << statusAfterMs;
        // Late status is either dropped with the cut-off read or read now.
        int n = bidiRead(h, buffer, sizeof buffer);
        EXPECT_TRUE(n == 0 || (n == 10 && std::string(buffer, 10) == "none late\n")) << n;
        EXPECT_EQ(bidiEndRead(h), 0) << statusAfterMs;
        EXPECT_EQ(bidiGetCap(h, 2), 1) << statusAfterMs;
    }
    ASSERT_EQ(write(printer[1], "none fresh\n", 11), 11);
    ASSERT_EQ(bidiStartRead(h, 1, "C"), 0);
    EXPECT_EQ(bidiRead(h, buffer, sizeof buffer), 11);
    EXPECT_EQ(std::string(buffer, 11), "none fresh\n");
    EXPECT_EQ(bidiEndRead(h), 0);
    bidiDestroy(h);
}

}  // namespace
