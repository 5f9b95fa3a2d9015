// End to end: the pump driver with the installed host (default model
// library) on the printer emulator's pseudo-terminal. The status the
// emulated printer sends becomes STATE:/INFO: lines and the queue's status
// log while the job's bytes arrive intact.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "tests/backend/backendHarness.h"

namespace {

constexpr const char *kQueueLog = "/var/log/duplink/printer//office";

class backendEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        installBackendSignals();
        link = dir.file("printer");
        record = dir.file("record");
        status = dir.file("status");
        writeFile(record, "");
    }
    void TearDown() override {
        emulator.signal(SIGTERM);
        EXPECT_EQ(emulator.wait(), 0);
    }
    // Starts the emulator and waits until its device link is there.
    void startEmulator() {
        ASSERT_TRUE(emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--status", status,
                                    "--interval-ms", "50"},
                                   {}, {}, -1));
        ASSERT_TRUE(waitUntil([&] { return access(link.c_str(), F_OK) == 0; }));
    }

    ScratchDir dir;
    std::string link, record, status;
    ChildProcess emulator;
};

TEST_F(backendEndToEnd, PrinterStatusReachesTheSchedulerWhileTheJobPrints) {
    replaceFile(status, "media-empty-warning Tray 1 is empty\r\n");
    startEmulator();
    std::string job = patternBytes(300000);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ChildProcess driver;
    ASSERT_TRUE(driver.start({kPumpDriver, link, "7", "1"},
                             {"PPD=" + writePpd(dir, 0), "PRINTER=office",
                              "DUPLINK_PLUGIN_DIR=" + makePluginDir(dir, kBidihostDefault)},
                             {}, input[0]));
    close(input[0]);

    ASSERT_EQ(write(input[1], job.data(), 100000), 100000);
    EXPECT_TRUE(waitUntil([&] { return driver.errText().find("INFO:Tray 1 is empty\t\n") != std::string::npos; }));
    EXPECT_EQ(readFile(kQueueLog), "media-empty-warning Tray 1 is empty\r\n");

    // A later change of status, after polls that found nothing new.
    usleep(1500000);
    replaceFile(status, "toner-low Toner low\nmedia-jam Paper jam in tray 2\n");
    EXPECT_TRUE(waitUntil([&] { return driver.errText().find("STATE:+media-jam\n") != std::string::npos; }));
    ASSERT_EQ(write(input[1], job.data() + 100000, job.size() - 100000), static_cast<ssize_t>(job.size() - 100000));
    close(input[1]);
    EXPECT_EQ(driver.wait(), 0);
    EXPECT_TRUE(waitUntil([&] { return readFile(record).size() >= job.size(); }));
    EXPECT_TRUE(readFile(record) == job);
    EXPECT_EQ(driver.errText(),
              "STATE:\nSTATE:+media-empty-warning\nINFO: \nINFO:Tray 1 is empty\t\n"
              "STATE:\nSTATE:+toner-low\nSTATE:+media-jam\nINFO: \nINFO:Toner low\tPaper jam in tray 2\t\n"
              "INFO: Ready to print.\n");
    EXPECT_EQ(readFile(kQueueLog), "toner-low Toner low\nmedia-jam Paper jam in tray 2\n");
}

}  // namespace
