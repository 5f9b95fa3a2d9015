// The backends under the real CUPS scheduler: a private cupsd (its own
// configuration, spool, state and log directories, listening on a local
// socket) with a queue on echousb:/dev/pts/N, the printer emulator's
// pseudo-terminal. A job sent with lp reaches the emulated printer, and the
// status the printer sends shows in the queue's printer-state-message and
// reasons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"
#include "tests/common/privateCups.h"

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";

class backendCupsScheduler : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kCupsd, X_OK) != 0) GTEST_SKIP() << "no cupsd (package cups)";
        link = dir.file("printer");
        record = dir.file("record");
        status = dir.file("status");
        hold = dir.file("hold");
        writeFile(record, "");
        replaceFile(status, "media-empty-warning Tray 1 is empty\n");
        ASSERT_TRUE(emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--status", status,
                                    "--interval-ms", "50", "--hold", hold},
                                   {}, {}, -1));
        ASSERT_TRUE(waitUntil([&] { return access(link.c_str(), F_OK) == 0; }));
        char slave[PATH_MAX];
        ASSERT_NE(realpath(link.c_str(), slave), nullptr);
        uri = std::string("echousb:") + slave;

        std::string plugins = dir.file("plugins");
        mkdir(plugins.c_str(), 0755);
        symlink(kBidihostDefault, (plugins + "/bidihost").c_str());
        PrivateCupsOptions options;
        options.backends = {{kEchoUsb, "echousb"}};
        options.filters = {
            {std::string(getenv("SUITE_BUILD_DIR")) + "/filter/pstozorvaneopvp", "pstozorvaneopvp"}};
        options.systemFilters = {"pstops"};
        options.setEnv = {"DUPLINK_PLUGIN_DIR=" + plugins};
        ASSERT_TRUE(cups.start(options)) << cups.errorLog();
        std::string ppd = std::string(getenv("SUITE_SOURCE_DIR")) + "/tests/backend/flow/pdfwrite-queue.ppd";
        CupsCommandResult added = cups.run({"lpadmin", "-p", "q", "-v", uri, "-P", ppd, "-E"});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    void TearDown() override {
        emulator.signal(SIGCONT);
        emulator.signal(SIGTERM);
        emulator.wait();
    }
    bool jobsDone() { return cups.queueEmpty("q"); }

    ScratchDir dir;
    std::string link, record, status, hold, uri;
    ChildProcess emulator;
    PrivateCups cups{dir.path};
};

TEST_F(backendCupsScheduler, PrinterStatusShowsInTheQueueWhileARawJobPrints) {
    // The printer has sent its status (it waits unread on the device); then
    // it stops taking data, so the job is still printing when the backend
    // reads the status.
    int device = open(uri.c_str() + strlen("echousb:"), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    EXPECT_TRUE(waitUntil([&] {
        int waiting = 0;
        return ioctl(device, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    close(device);
    emulator.signal(SIGSTOP);
    std::string job = patternBytes(1 << 20);
    writeFile(dir.file("job.bin"), job);
    CupsCommandResult sent = cups.run({"lp", "-d", "q", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;

    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return cups.run({"lpstat", "-l", "-p", "q"}).out.find("Tray 1 is empty") != std::string::npos;
    })) << cups.run({"lpstat", "-l", "-p", "q"}).out;
    EXPECT_NE(cups.run({"lpstat", "-l", "-p", "q"}).out.find("media-empty-warning"), std::string::npos);
    EXPECT_EQ(readFile("/var/log/duplink/printer//q"), "media-empty-warning Tray 1 is empty\n");

    emulator.signal(SIGCONT);
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return jobsDone(); }, 20000)) << cups.errorLog();
    EXPECT_TRUE(waitUntil([&] { return readFile(record).size() >= job.size(); }));
    EXPECT_TRUE(readFile(record) == job);
    EXPECT_NE(cups.errorLog().find("[Job 1] Ready to print."), std::string::npos);
}

TEST_F(backendCupsScheduler, PostScriptJobIsRenderedAndPrinted) {
    writeFile(dir.file("job.ps"),
              "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n/Helvetica findfont 24 scalefont setfont\n"
              "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n%%EOF\n");
    CupsCommandResult sent = cups.run({"lp", "-d", "q", dir.file("job.ps")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return jobsDone(); }, 20000)) << cups.errorLog();
    EXPECT_EQ(cups.jobState(1), "completed");
    EXPECT_TRUE(waitUntil([&] { return readFile(record).find("%%EOF") != std::string::npos; }));
    std::string printed = readFile(record);
    EXPECT_EQ(printed.compare(0, 5, "%PDF-"), 0) << printed.substr(0, 40);
    writeFile(dir.file("printed.pdf"), printed);
    BackendResult info = runBackend("/usr/bin/pdfinfo", {"pdfinfo", dir.file("printed.pdf")});
    size_t pages = info.out.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info.out << info.err;
    EXPECT_EQ(info.out.substr(info.out.find_first_not_of(' ', pages + 6), 2), "2\n") << info.out;
}

// The queue's printer-state-reasons (lpstat's "Alerts:") and message (the
// line after the printer's own), as the scheduler shows them.
struct QueueStatus {
    std::vector<std::string> reasons;
    std::string message;
};

QueueStatus queueStatus(PrivateCups &cups) {
    QueueStatus status;
    std::vector<std::string> lines = splitLines(cups.run({"lpstat", "-l", "-p", "q"}).out);
    if (lines.size() > 1 && lines[1].rfind('\t', 0) == 0) status.message = lines[1].substr(1);
    for (const std::string &line : lines) {
        size_t at = line.find("Alerts:");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + 7);
        for (size_t start = 0; start < rest.size();) {
            size_t end = rest.find(' ', start);
            if (end == std::string::npos) end = rest.size();
            if (end > start) status.reasons.push_back(rest.substr(start, end - start));
            start = end + 1;
        }
    }
    return status;
}

TEST_F(backendCupsScheduler, ReasonsThePrinterNoLongerReportsLeaveTheQueue) {
    // The status the printer sent at its start is taken away unread.
    int device = open(uri.c_str() + strlen("echousb:"), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0);
    EXPECT_TRUE(waitUntil([&] {
        int waiting = 0;
        return ioctl(device, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    char unread[4096];
    while (read(device, unread, sizeof unread) > 0) {
    }
    close(device);
    // The printer is busy (takes no data) while it reports, so the job is
    // printing all along.
    writeFile(hold, "");
    replaceFile(status, "toner-low Toner is low\n");
    writeFile(dir.file("job.bin"), patternBytes(1 << 20));
    CupsCommandResult sent = cups.run({"lp", "-d", "q", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;

    // The report's lines may reach the scheduler in more than one read, so
    // the test waits for the state they leave behind.
    QueueStatus shown;
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        shown = queueStatus(cups);
        return shown.reasons == std::vector<std::string>{"toner-low"} && shown.message == "Toner is low";
    })) << cups.run({"lpstat", "-l", "-p", "q"}).out;

    replaceFile(status, "media-jam Paper jam in tray 2\nmedia-empty-warning Tray 1 is empty\n");
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        shown = queueStatus(cups);
        return shown.reasons == std::vector<std::string>{"media-jam", "media-empty-warning"} &&
               shown.message == "Paper jam in tray 2; Tray 1 is empty";
    })) << cups.run({"lpstat", "-l", "-p", "q"}).out
        << cups.errorLog();

    unlink(hold.c_str());
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return jobsDone(); }, 20000)) << cups.errorLog();
    EXPECT_EQ(cups.jobState(1), "completed");
}

}  // namespace
