// The data pump, run by the pump driver as a backend runs it: job bytes on
// pipe, socket and pseudo-terminal devices, writes cut short, status
// reporting, SIGTERM with and without a session, a plug-in that dies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/backend/backendHarness.h"
#include "tests/common/emulation.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kJobId = "42";
constexpr const char *kQueueLog = "/var/log/duplink/printer//office";

// Collects everything that arrives on a descriptor, in a thread.
class Sink {
public:
    // Reads in pieces of at most piece bytes, pausing pauseMs before each.
    explicit Sink(int fd, int pauseMs = 0, size_t piece = 65536) : fd_(fd) {
        thread_ = std::thread([this, pauseMs, piece] {
            std::vector<char> buffer(piece);
            for (;;) {
                if (pauseMs > 0) usleep(pauseMs * 1000);
                ssize_t n = read(fd_, buffer.data(), buffer.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    pollfd watch = {fd_, POLLIN, 0};
                    poll(&watch, 1, 100);
                    continue;
                }
                if (n <= 0) break;
                std::lock_guard<std::mutex> guard(lock_);
                bytes_.append(buffer.data(), n);
            }
        });
    }
    ~Sink() { finish(); }
    // Waits for the end of the data (all writers closed) and returns it all.
    const std::string &finish() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return bytes_.size();
    }

private:
    int fd_;
    std::thread thread_;
    std::mutex lock_;
    std::string bytes_;
};

class backendPump : public ::testing::Test {
protected:
    void SetUp() override {
        installBackendSignals();
        writeFile(scriptPath, "GetCap 1\n");
        pluginDir = makePluginDir(dir, kBidihostScript);
    }
    // Environment of a driver with a session on the scriptable host (the
    // model files reach it through this process's environment).
    std::vector<std::string> sessionEnv(int interval) {
        return {"PPD=" + writePpd(dir, interval), "PRINTER=office", "DUPLINK_PLUGIN_DIR=" + pluginDir};
    }
    Lines calls() { return readLines(logPath); }
    std::string jobFile(const std::string &bytes) {
        std::string path = dir.file("job");
        writeFile(path, bytes);
        return path;
    }

    ScratchDir dir;
    ModelFiles model{dir};
    const std::string &scriptPath = model.script;
    const std::string &logPath = model.log;
    std::string pluginDir;
};

// A pipe whose ends are close-on-exec in this process.
struct Pipe {
    Pipe() { pipe2(fd, O_CLOEXEC); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// The driver printing one copy of what the test feeds it through a pipe,
// onto a pipe device.
struct FedDriver {
    FedDriver(const std::vector<std::string> &env, const std::vector<std::string> &unsetEnv)
        : sink(device.fd[0]) {
        started = driver.start({kPumpDriver, "fd:3", kJobId, "1"}, env, unsetEnv, input.fd[0], device.fd[1]);
        device.closeWrite();
        input.closeRead();
    }
    bool feed(const std::string &bytes) { return writeAll(input.fd[1], bytes); }
    // Feeds bytes and waits until the device has all it was fed so far.
    bool feedThrough(const std::string &bytes) {
        fed += bytes.size();
        return feed(bytes) && waitUntil([&] { return sink.size() == fed; });
    }
    void endInput() { input.closeWrite(); }

    Pipe input, device;
    Sink sink;
    ChildProcess driver;
    bool started = false;
    size_t fed = 0;
};

// The end of the input ends the wait it comes in: with a read interval of
// 30 seconds the copy still ends well within the test's time limit.
TEST_F(backendPump, EmptyInputEndsTheCopyAtOnce) {
    for (bool withSession : {false, true}) {
        Pipe device;
        Sink sink(device.fd[0]);
        ChildProcess driver;
        ASSERT_TRUE(driver.start({kPumpDriver, "fd:3", kJobId, "1"},
                                 withSession ? sessionEnv(30) : std::vector<std::string>{}, {"PPD"}, -1,
                                 device.fd[1]));
        device.closeWrite();
        EXPECT_EQ(driver.wait(), 0) << withSession;
        EXPECT_EQ(sink.finish(), "");
        EXPECT_EQ(driver.errText(),
                  withSession ? "INFO: Ready to print.\n" : "INFO: BidiRead error\nINFO: Ready to print.\n");
    }
    EXPECT_EQ(calls(), (Lines{"New 3 3 -", "GetCap 2", "StartJob 42", "StartRead 1 C", "EndRead", "EndJob",
                              "Destroy"}));
}

TEST_F(backendPump, JobBytesArriveByteForByte) {
    for (size_t size :
         {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(65537), size_t(1000003)}) {
        std::string job = patternBytes(size);
        Pipe device;
        Sink sink(device.fd[0]);
        ChildProcess driver;
        ASSERT_TRUE(driver.start({kPumpDriver, "fd:3", kJobId, "2", jobFile(job)}, sessionEnv(0), {}, -1,
                                 device.fd[1]));
        device.closeWrite();
        EXPECT_EQ(driver.wait(), 0) << size;
        EXPECT_TRUE(sink.finish() == job + job) << size;
        EXPECT_EQ(driver.errText(), "PAGE: 1 / 1\nPAGE: 1 / 1\nINFO: Ready to print.\n") << size;
    }
}

TEST_F(backendPump, DeviceThatTakesPartOfAChunk) {
    // A non-blocking socket with a small buffer, read slowly in small
    // pieces: most writes are taken in part.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int small = 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    std::string job = patternBytes(200000);
    Sink sink(pair[0], 1, 700);
    ChildProcess driver;
    ASSERT_TRUE(driver.start({kPumpDriver, "fd:3", kJobId, "1", jobFile(job)}, {}, {"PPD"}, -1, pair[1]));
    close(pair[1]);
    EXPECT_EQ(driver.wait(), 0);
    EXPECT_TRUE(sink.finish() == job);
    EXPECT_EQ(driver.errText(), "PAGE: 1 / 1\nINFO: BidiRead error\nINFO: Ready to print.\n");
    close(pair[0]);
}

// A printer whose writes stall: the 2-second alarm cuts each off with
// nothing written, and the same bytes go out after the next wait.
TEST_F(backendPump, WriteCutOffByTheAlarmIsRetriedWithTheSameBytes) {
    std::string job = patternBytes(3 * 4096 + 5);
    Pipe device;
    Sink sink(device.fd[0]);
    ChildProcess driver;
    time_t start = time(nullptr);
    ASSERT_TRUE(driver.start({kPumpDriver, "fd:3", kJobId, "1", jobFile(job)},
                             {std::string("LD_PRELOAD=") + kStallWrite, "BACKEND_STALL_FD=3",
                              "BACKEND_STALL_WRITES=2", "ASAN_OPTIONS=verify_asan_link_order=0"},
                             {"PPD"}, -1, device.fd[1]));
    device.closeWrite();
    EXPECT_EQ(driver.wait(), 0);
    EXPECT_GE(time(nullptr) - start, 3);
    EXPECT_TRUE(sink.finish() == job);
    EXPECT_EQ(driver.errText(), "PAGE: 1 / 1\nINFO: BidiRead error\nINFO: Ready to print.\n");
}

// A printer that takes no data holds each write until the alarm. With a
// read interval of 0 that alarm comes no later than the next status poll,
// so status is still read every second; otherwise it is the 2-second one.
TEST_F(backendPump, StalledWriteWaitsNoLongerThanTheNextStatusPoll) {
    constexpr long kSecondUsec = 1000000L;
    const struct {
        int interval;
        long mostUsec, leastUsec;
    } rows[] = {
        {0, kSecondUsec + 2000, 1},
        {5, 2 * kSecondUsec, 2 * kSecondUsec - 2000},
    };
    std::string job = patternBytes(5000);
    for (const auto &row : rows) {
        std::string alarms = dir.file("alarms");
        unlink(alarms.c_str());
        unlink(logPath.c_str());
        Pipe device;
        Sink sink(device.fd[0]);
        ChildProcess driver;
        std::vector<std::string> env = sessionEnv(row.interval);
        for (const char *setting :
             {"BACKEND_STALL_FD=3", "BACKEND_STALL_WRITES=3", "ASAN_OPTIONS=verify_asan_link_order=0"}) {
            env.push_back(setting);
        }
        env.push_back(std::string("LD_PRELOAD=") + kStallWrite);
        env.push_back("BACKEND_STALL_LOG=" + alarms);
        ASSERT_TRUE(
            driver.start({kPumpDriver, "fd:3", kJobId, "1", jobFile(job)}, env, {}, -1, device.fd[1]));
        device.closeWrite();
        EXPECT_EQ(driver.wait(), 0) << row.interval;
        EXPECT_TRUE(sink.finish() == job) << row.interval;
        Lines left = readLines(alarms);
        ASSERT_EQ(left.size(), 3u) << row.interval;
        for (const std::string &usec : left) {
            EXPECT_LE(std::stol(usec), row.mostUsec) << row.interval;
            EXPECT_GE(std::stol(usec), row.leastUsec) << row.interval;
        }
        if (row.interval == 0) {
            // One poll a second: the status is read between the stalls.
            EXPECT_GE(countOf(readFile(logPath), "Read 512\n"), 2u) << readFile(logPath);
        }
    }
}

TEST_F(backendPump, WithoutSessionSigtermDoesNotStopTheCopy) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    std::string job = patternBytes(30000);
    FedDriver run({}, {"PPD"});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.feedThrough(job.substr(0, 10000)));
    // The signal must find the pump in its wait to cut it short.
    ASSERT_TRUE(waitUntilInSelect(run.driver.pid()));
    run.driver.signal(SIGTERM);
    usleep(300000);
    ASSERT_TRUE(run.feed(job.substr(10000)));
    run.endInput();
    EXPECT_EQ(run.driver.wait(), 0);
    EXPECT_TRUE(run.sink.finish() == job);
    EXPECT_EQ(run.driver.errText(),
              "INFO: BidiRead error\nselect error: Interrupted system call\nINFO: Ready to print.\n");
}

// Without a session, or with one whose plug-in was torn down during the
// open (capability query answered -1), no status read can start: the
// message opens every copy.
TEST_F(backendPump, EveryCopyWithoutStatusReportsTheMissingRead) {
    writeFile(scriptPath, "GetCap -1\n");
    std::string job = patternBytes(5000);
    for (bool withSession : {false, true}) {
        Pipe device;
        Sink sink(device.fd[0]);
        ChildProcess driver;
        ASSERT_TRUE(driver.start({kPumpDriver, "fd:3", kJobId, "3", jobFile(job)},
                                 withSession ? sessionEnv(0) : std::vector<std::string>{}, {"PPD"}, -1,
                                 device.fd[1]));
        device.closeWrite();
        EXPECT_EQ(driver.wait(), 0) << withSession;
        EXPECT_TRUE(sink.finish() == job + job + job) << withSession;
        EXPECT_EQ(countOf(driver.errText(), "PAGE: 1 / 1\nINFO: BidiRead error\n"), 3u) << withSession;
    }
    EXPECT_EQ(calls(), (Lines{"New 3 3 -", "GetCap 2", "Destroy"}));
}

// The pump's wait: 2 seconds without a session, the read interval with one,
// also when its plug-in was torn down during the open.
TEST_F(backendPump, WaitIsTwoSecondsWithoutSessionElseTheReadInterval) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    struct Row {
        const char *what;
        const char *script;
        bool withSession;
        long wait;
        const char *err;
    };
    const Row rows[] = {
        {"no session", "GetCap 1\n", false, 2, "INFO: BidiRead error\nINFO: Ready to print.\n"},
        {"session", "GetCap 1\n", true, 3, "INFO: Ready to print.\n"},
        {"plug-in torn down", "GetCap -1\n", true, 3, "INFO: BidiRead error\nINFO: Ready to print.\n"},
    };
    for (const Row &row : rows) {
        writeFile(scriptPath, row.script);
        FedDriver run(row.withSession ? sessionEnv(3) : std::vector<std::string>{}, {"PPD"});
        ASSERT_TRUE(run.started) << row.what;
        ASSERT_TRUE(run.feedThrough("job")) << row.what;
        long wait = -1;
        EXPECT_TRUE(waitUntil([&] { return (wait = selectWaitSeconds(run.driver.pid())) >= 0; })) << row.what;
        EXPECT_EQ(wait, row.wait) << row.what;
        run.endInput();
        EXPECT_EQ(run.driver.wait(), 0) << row.what;
        EXPECT_EQ(run.sink.finish(), "job") << row.what;
        EXPECT_EQ(run.driver.errText(), row.err) << row.what;
    }
}

TEST_F(backendPump, SigtermCancelsThroughTheSession) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    writeFile(scriptPath, "GetCap 1\nCancelJob 0\n");
    FedDriver run(sessionEnv(1), {});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.feedThrough(patternBytes(5000)));
    ASSERT_TRUE(waitUntilInSelect(run.driver.pid()));
    run.driver.signal(SIGTERM);
    // The input stays open: only the cancel ends the copy.
    EXPECT_EQ(run.driver.wait(), 0);
    EXPECT_EQ(run.driver.errText(), "select error: Interrupted system call\nINFO: Ready to print.\n");
    Lines log = calls();
    EXPECT_EQ(countOf(readFile(logPath), "CancelJob 42\n"), 1u);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(Lines(log.end() - 4, log.end()), (Lines{"CancelJob 42", "EndRead", "EndJob", "Destroy"}));
}

TEST_F(backendPump, FailedCancelLeavesTheCopyRunning) {
    writeFile(scriptPath, "GetCap 1\nCancelJob -4\n");
    std::string job = patternBytes(20000);
    FedDriver run(sessionEnv(1), {});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.feedThrough(job.substr(0, 5000)));
    run.driver.signal(SIGTERM);
    // The cancel is tried again after every wait (one a second here).
    EXPECT_TRUE(waitUntil([&] { return countOf(readFile(logPath), "CancelJob 42\n") >= 2; }));
    ASSERT_TRUE(run.feed(job.substr(5000)));
    run.endInput();
    EXPECT_EQ(run.driver.wait(), 0);
    EXPECT_TRUE(run.sink.finish() == job);
}

TEST_F(backendPump, StatusIsReportedAndLogged) {
    const std::string status = "media-empty-warning Tray 1 is empty\r\ntoner-low Toner low\n";
    for (bool withPrinter : {true, false}) {
        writeFile(scriptPath,
                  "GetCap 1\nRead media-empty-warning Tray 1 is empty\\r\\n\nRead toner-low Toner low\\n\n");
        unlink(kQueueLog);
        std::vector<std::string> env = sessionEnv(0);
        if (!withPrinter) env.erase(env.begin() + 1);
        FedDriver run(env, {"PRINTER"});
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(waitUntil([&] { return run.driver.errText().find("INFO: Tray") != std::string::npos; }));
        ASSERT_TRUE(run.feed("job"));
        run.endInput();
        EXPECT_EQ(run.driver.wait(), 0);
        EXPECT_EQ(run.sink.finish(), "job");
        EXPECT_EQ(run.driver.errText(),
                  "STATE: none\nSTATE:+media-empty-warning\nSTATE:+toner-low\n"
                  "INFO: \nINFO: Tray 1 is empty; Toner low\nINFO: Ready to print.\n")
            << withPrinter;
        EXPECT_EQ(readFile(kQueueLog), withPrinter ? status : "") << withPrinter;
    }
}

// Printer status that tries to speak for the backend, through the whole
// way from the plug-in to standard error: carriage returns, line ends,
// scheduler prefixes, an escape sequence, and a NUL byte after which the
// rest of that piece is not status text.
TEST_F(backendPump, PrinterStatusCannotSpeakForTheBackend) {
    writeFile(scriptPath,
              "GetCap 1\n"
              "Read toner-low Toner\\rPPD: *cupsFilter2: \\x22evil\\x22\\r\\nPPD: *Option: True\\n\n"
              "Read ATTR: marker-levels=1\\nmedia-jam Jam\\n\\x00ATTR: hidden\\n\n"
              "Read door-open Door\\x1b[2J open\\n\n");
    FedDriver run(sessionEnv(0), {});
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(waitUntil([&] { return run.driver.errText().find("INFO: Toner") != std::string::npos; }));
    ASSERT_TRUE(run.feed("job"));
    run.endInput();
    EXPECT_EQ(run.driver.wait(), 0);
    EXPECT_EQ(run.sink.finish(), "job");
    std::string err = run.driver.errText();
    EXPECT_EQ(err,
              "STATE: none\nSTATE:+toner-low\nSTATE:+media-jam\nSTATE:+door-open\n"
              "INFO: \nINFO: Toner PPD: *cupsFilter2: \"evil\"; Jam; Door [2J open\n"
              "INFO: Ready to print.\n");
    for (const std::string &line : splitLines(err)) {
        EXPECT_TRUE(line.rfind("STATE:", 0) == 0 || line.rfind("INFO:", 0) == 0) << line;
    }
    EXPECT_EQ(readFile(kQueueLog),
              "toner-low Toner\rPPD: *cupsFilter2: \"evil\"\r\nPPD: *Option: True\n"
              "ATTR: marker-levels=1\nmedia-jam Jam\n"
              "door-open Door\x1b[2J open\n");
}

// A status read that a signal cuts short (here the scheduler's SIGTERM, on a
// plug-in whose cancel fails, so the copy goes on) leaves the plug-in with a
// reply owed and nothing ready on its descriptor. That read is ended and a
// new one started, and status comes through afterwards.
TEST_F(backendPump, StatusReadCutShortIsAskedAgain) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    writeFile(scriptPath, "GetCap 1\nCancelJob -4\nSlow Read 1500\n");
    FedDriver run(sessionEnv(0), {});
    ASSERT_TRUE(run.started);
    // The first poll's read is slow in the plug-in; the pump waits for it.
    ASSERT_TRUE(waitForFile(logPath, "Read 512"));
    ASSERT_TRUE(waitUntil([&] { return blockedCallNumber(run.driver.pid()) == SYS_read; }));
    run.driver.signal(SIGTERM);
    replaceFile(scriptPath, "GetCap 1\nCancelJob -4\nRead toner-low Toner low\\n\n");
    EXPECT_TRUE(waitUntil([&] {
        return run.driver.errText().find("STATE:+toner-low\n") != std::string::npos;
    })) << run.driver.errText()
        << readFile(logPath);
    ASSERT_TRUE(run.feed("job"));
    run.endInput();
    EXPECT_EQ(run.driver.wait(), 0);
    EXPECT_EQ(run.sink.finish(), "job");
    Lines log = calls();
    auto firstRead = std::find(log.begin(), log.end(), "Read 512");
    ASSERT_GE(log.end() - firstRead, 3) << readFile(logPath);
    EXPECT_EQ(Lines(firstRead, firstRead + 3), (Lines{"Read 512", "EndRead", "StartRead 1 C"}))
        << readFile(logPath);
}

TEST_F(backendPump, PluginThatDiesMidCopy) {
    std::string job = patternBytes(50000);
    FedDriver run(sessionEnv(0), {});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.feedThrough(job.substr(0, 20000)));
    // The host is the driver's only child.
    std::vector<pid_t> hosts = liveChildren(run.driver.pid());
    ASSERT_EQ(hosts.size(), 1u);
    kill(hosts[0], SIGKILL);
    usleep(1500000);  // at least one status poll with the host gone
    ASSERT_TRUE(run.feed(job.substr(20000)));
    run.endInput();
    EXPECT_EQ(run.driver.wait(), 0);
    EXPECT_TRUE(run.sink.finish() == job);
    std::string err = run.driver.errText();
    EXPECT_EQ(err.find("select error"), std::string::npos) << err;
    EXPECT_NE(err.find("INFO: Ready to print.\n"), std::string::npos) << err;
}

}  // namespace
