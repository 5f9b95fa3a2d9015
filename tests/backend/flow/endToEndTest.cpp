// echousb end to end on the printer emulator's pseudo-terminal, addressed as
// the scheduler would address it (echousb:/dev/pts/N): the job's bytes
// arrive intact while the status the emulated printer sends becomes
// STATE:/INFO: lines and the queue's status log; SIGTERM cancels the job
// through the plug-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"
#include "tests/common/emulation.h"

namespace {

constexpr const char *kQueueLog = "/var/log/duplink/printer//office";

class backendUsbEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        link = dir.file("printer");
        record = dir.file("record");
        status = dir.file("status");
        writeFile(record, "");
    }
    void TearDown() override {
        if (IsSkipped()) return;  // no printer was started
        emulator.signal(SIGTERM);
        EXPECT_EQ(emulator.wait(), 0);
    }
    // Starts the emulator; returns the device URI of its pseudo-terminal.
    std::string startPrinter() {
        if (!emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--status", status,
                             "--interval-ms", "50"},
                            {}, {}, -1)) {
            return "";
        }
        if (!waitUntil([&] { return access(link.c_str(), F_OK) == 0; })) return "";
        char slave[PATH_MAX];
        if (realpath(link.c_str(), slave) == nullptr) return "";
        return std::string("echousb:") + slave;
    }
    std::vector<std::string> env(const char *host, int interval) {
        return {"PPD=" + writePpd(dir, interval), "PRINTER=office",
                "DUPLINK_PLUGIN_DIR=" + makePluginDir(dir, host)};
    }
    // Starts echousb printing job jobId on uri through the plug-in host at
    // the read interval; the job comes down a pipe whose write end is left
    // in input[1].
    bool startJob(BackendProcess &backend, const std::string &uri, const char *jobId, const char *host,
                  int interval, int input[2]) {
        if (pipe2(input, O_CLOEXEC) != 0) return false;
        bool started =
            backend.start(kEchoUsb, {uri, jobId, "alice", "report", "1", ""}, env(host, interval), input[0]);
        close(input[0]);
        return started;
    }

    ScratchDir dir;
    std::string link, record, status;
    ChildProcess emulator;
};

TEST_F(backendUsbEndToEnd, JobReachesThePrinterAndItsStatusTheScheduler) {
    replaceFile(status, "media-empty-warning Tray 1 is empty\r\n");
    std::string uri = startPrinter();
    ASSERT_EQ(uri.rfind("echousb:/dev/pts/", 0), 0u) << uri;
    std::string job = patternBytes(300000);
    int input[2];
    BackendProcess backend(dir.path);
    ASSERT_TRUE(startJob(backend, uri, "7", kBidihostDefault, 0, input));

    ASSERT_EQ(write(input[1], job.data(), 100000), 100000);
    EXPECT_TRUE(
        waitUntil([&] { return backend.err().find("INFO: Tray 1 is empty\n") != std::string::npos; }));
    EXPECT_EQ(readFile(kQueueLog), "media-empty-warning Tray 1 is empty\r\n");

    // A later change of status, with two entries, after polls (one a second)
    // that found nothing new and so reported nothing.
    usleep(1500000);
    replaceFile(status, "toner-low Toner low\nmedia-jam Paper jam in tray 2\n");
    EXPECT_TRUE(waitUntil([&] { return backend.err().find("STATE:+media-jam\n") != std::string::npos; }));
    ASSERT_EQ(write(input[1], job.data() + 100000, job.size() - 100000),
              static_cast<ssize_t>(job.size() - 100000));
    close(input[1]);

    EXPECT_EQ(backend.wait(), 0);
    EXPECT_TRUE(waitUntil([&] { return readFile(record).size() >= job.size(); }));
    EXPECT_TRUE(readFile(record) == job);
    EXPECT_EQ(
        backend.err(),
        "STATE: none\nSTATE:+media-empty-warning\nINFO: \nINFO: Tray 1 is empty\n"
        "STATE: none\nSTATE:+toner-low\nSTATE:+media-jam\nINFO: \nINFO: Toner low; Paper jam in tray 2\n"
        "INFO: Ready to print.\n");
    EXPECT_EQ(readFile(kQueueLog), "toner-low Toner low\nmedia-jam Paper jam in tray 2\n");
}

TEST_F(backendUsbEndToEnd, SigtermDuringTheJobCancelsItThroughThePlugin) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    ModelFiles model(dir);
    writeFile(model.script, "GetCap 1\n");
    std::string uri = startPrinter();
    ASSERT_EQ(uri.rfind("echousb:/dev/pts/", 0), 0u) << uri;
    int input[2];
    BackendProcess backend(dir.path);
    ASSERT_TRUE(startJob(backend, uri, "42", kBidihostScript, 1, input));
    ASSERT_EQ(write(input[1], "first part\n", 11), 11);
    EXPECT_TRUE(waitForFile(record, "first part\n"));

    // The signal must find the backend waiting for input, not inside a
    // status poll, for the wait to report the interruption.
    EXPECT_TRUE(waitUntilInSelect(backend.pid()));
    backend.signal(SIGTERM);
    EXPECT_EQ(backend.wait(), 0) << "the cancel ends the job, not the process";
    close(input[1]);
    EXPECT_EQ(readFile(record), "first part\n");
    EXPECT_EQ(backend.err(), "select error: Interrupted system call\nINFO: Ready to print.\n");
    std::vector<std::string> calls = readLines(model.log);
    std::vector<std::string> tail;
    for (const std::string &call : calls) {
        if (call.rfind("Read ", 0) != 0 && call.rfind("StartRead", 0) != 0 && call.rfind("EndRead", 0) != 0) {
            tail.push_back(call);
        }
    }
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 1, tail.end()),
              (std::vector<std::string>{"GetCap 2", "StartJob 42", "CancelJob 42", "EndJob", "Destroy"}));
}

// Processor time (user and system) that process pid has used so far, from
// the kernel's accounting (the figures getrusage reports); -1 when unknown.
double cpuSecondsOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::vector<std::string> fields;
    for (size_t at = end + 2; at < stat.size();) {
        size_t space = stat.find(' ', at);
        if (space == std::string::npos) space = stat.size();
        fields.push_back(stat.substr(at, space - at));
        at = space + 1;
    }
    if (fields.size() < 13) return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// Processor time of the backend and its plug-in together.
double jobCpuSeconds(pid_t backend, pid_t plugin) { return cpuSecondsOf(backend) + cpuSecondsOf(plugin); }

size_t statusReads(const std::string &log) {
    size_t reads = 0;
    for (const std::string &call : readLines(log)) reads += call.rfind("Read ", 0) == 0;
    return reads;
}

// While the filter is slow to send data, or the printer does not take it, the
// backend (with its plug-in) waits without using the processor, at every read
// interval; with an interval of 0 it still reads the status once a second
// meanwhile. The processor time counted is what the two processes use during
// the wait, so that starting and ending them (slow under the sanitizers)
// does not count.
TEST_F(backendUsbEndToEnd, WaitingForTheFilterOrThePrinterCostsNoProcessorTime) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    struct Row {
        const char *what;
        int interval;
        bool printerStalls;
    };
    const Row rows[] = {
        {"slow filter, interval 0", 0, false},
        {"slow filter, interval 5", 5, false},
        {"printer not taking data, interval 0", 0, true},
    };
    constexpr int kWaitSeconds = 4;
    constexpr double kMostCpuShare = 0.05;
    ModelFiles model(dir);
    writeFile(model.script, "GetCap 1\n");
    std::string uri = startPrinter();
    ASSERT_EQ(uri.rfind("echousb:/dev/pts/", 0), 0u) << uri;
    for (const Row &row : rows) {
        writeFile(record, "");
        unlink(model.log.c_str());
        int input[2];
        BackendProcess backend(dir.path);
        ASSERT_TRUE(startJob(backend, uri, "7", kBidihostScript, row.interval, input)) << row.what;
        ASSERT_EQ(write(input[1], "first part\n", 11), 11);
        EXPECT_TRUE(waitForFile(record, "first part\n")) << row.what;
        EXPECT_TRUE(waitForFile(model.log, "StartRead")) << row.what << "\n" << backend.err();
        std::vector<pid_t> hosts = liveChildren(backend.pid());
        ASSERT_EQ(hosts.size(), 1u) << row.what << "\n" << backend.err();
        size_t sent = 11;
        if (row.printerStalls) {
            // Fill the device and then the input pipe: the backend waits for
            // the printer.
            emulator.signal(SIGSTOP);
            fcntl(input[1], F_SETFL, O_NONBLOCK);
            std::string block(65536, 'x');
            for (ssize_t n; (n = write(input[1], block.data(), block.size())) > 0;) sent += n;
            EXPECT_TRUE(waitUntilInSelect(backend.pid())) << row.what;
        }
        auto waitStarted = std::chrono::steady_clock::now();
        double cpuBefore = jobCpuSeconds(backend.pid(), hosts[0]);
        size_t readsBefore = statusReads(model.log);
        std::this_thread::sleep_for(std::chrono::seconds(kWaitSeconds));
        double cpu = jobCpuSeconds(backend.pid(), hosts[0]) - cpuBefore;
        size_t readsWhileWaiting = statusReads(model.log) - readsBefore;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStarted).count();
        if (row.printerStalls) emulator.signal(SIGCONT);
        close(input[1]);

        EXPECT_GE(cpuBefore, 0) << row.what;
        EXPECT_LT(cpu, kMostCpuShare * wall) << row.what << ": " << cpu << " s of CPU in " << wall << " s";
        EXPECT_EQ(backend.wait(), 0) << row.what;
        EXPECT_TRUE(waitUntil([&] { return readFile(record).size() == sent; })) << row.what;
        if (row.interval == 0) {
            EXPECT_GE(readsWhileWaiting, static_cast<size_t>(kWaitSeconds - 1))
                << row.what << "\n"
                << backend.err() << readFile(model.log);
        }
    }
}

// A plug-in that never answers one of the calls that signals do not cut
// short: the call fails after the plug-in's time to answer, the plug-in is
// torn down, and a SIGTERM (with the end of the input, as the scheduler ends
// the filters too) ends the job; no plug-in process is left.
class backendUsbHungPlugin : public backendUsbEndToEnd, public ::testing::WithParamInterface<const char *> {};

// Longest time the job may take to end: the plug-in's time to answer (5
// seconds) and ample room for a busy machine.
constexpr int kHungPluginEndMs = 15000;

bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_P(backendUsbHungPlugin, JobEndsAfterSigtermAndNoPluginIsLeft) {
    const std::string call = GetParam();
    ModelFiles model(dir);
    writeFile(model.script, "GetCap 1\nBlock " + call + "\n");
    std::string uri = startPrinter();
    ASSERT_EQ(uri.rfind("echousb:/dev/pts/", 0), 0u) << uri;
    int input[2];
    BackendProcess backend(dir.path);
    ASSERT_TRUE(startJob(backend, uri, "42", kBidihostScript, 0, input));
    ASSERT_EQ(write(input[1], "first part\n", 11), 11);
    if (call == "StartJob" || call == "StartRead") {
        // The plug-in is stuck in the call before any data moves.
        EXPECT_TRUE(waitForFile(model.log, call + " ")) << readFile(model.log);
    } else {
        EXPECT_TRUE(waitForFile(record, "first part\n"));
    }
    std::vector<pid_t> hosts = liveChildren(backend.pid());
    ASSERT_EQ(hosts.size(), 1u);

    backend.signal(SIGTERM);
    close(input[1]);
    EXPECT_EQ(backend.wait(kHungPluginEndMs), 0);
    EXPECT_TRUE(waitUntil([&] { return processGone(hosts[0]); }));
    EXPECT_TRUE(waitForFile(record, "first part\n"));
    EXPECT_NE(backend.err().find("INFO: Ready to print.\n"), std::string::npos) << backend.err();
    EXPECT_NE(readFile(model.log).find(call == "StartRead" ? "StartRead 1" : call), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachCall, backendUsbHungPlugin,
                         ::testing::Values("StartJob", "StartRead", "EndRead", "EndJob", "CancelJob"));

// A backend ended outright takes its plug-in with it.
TEST_F(backendUsbEndToEnd, KilledBackendLeavesNoPlugin) {
    ModelFiles model(dir);
    writeFile(model.script, "GetCap 1\nBlock Read\n");
    std::string uri = startPrinter();
    ASSERT_EQ(uri.rfind("echousb:/dev/pts/", 0), 0u) << uri;
    int input[2];
    BackendProcess backend(dir.path);
    ASSERT_TRUE(startJob(backend, uri, "42", kBidihostScript, 0, input));
    // The plug-in is busy in a status read, not listening for the end of
    // its command pipe.
    EXPECT_TRUE(waitForFile(model.log, "Read 512"));
    std::vector<pid_t> hosts = liveChildren(backend.pid());
    ASSERT_EQ(hosts.size(), 1u);
    backend.signal(SIGKILL);
    EXPECT_EQ(backend.wait(), -SIGKILL);
    close(input[1]);
    EXPECT_TRUE(waitUntil([&] { return processGone(hosts[0]); }));
}

}  // namespace
