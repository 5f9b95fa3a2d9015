// The backends under the real CUPS scheduler: a private cupsd (its own
// configuration, spool, state and log directories, listening on a local
// socket) with a queue on echousb:/dev/pts/N, the printer emulator's
// pseudo-terminal. A job sent with lp reaches the emulated printer, and the
// status the printer sends shows in the queue's printer-state-message and
// reasons.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";
constexpr const char *kCupsServerBin = "/usr/lib/cups";

// Polls done() every 100 ms (each poll may run a CUPS command) until it is
// true or timeoutMs pass; returns done().
template <typename Done>
bool pollUntil(Done done, int timeoutMs = kWaitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (done()) return true;
        usleep(100000);
    }
    return done();
}

// A cupsd of the test's own; everything it writes stays below dir.
class PrivateCups {
public:
    explicit PrivateCups(const ScratchDir &dir) : dir_(dir), root_(dir.file("cups")), cupsd_(dir.path) {}
    ~PrivateCups() {
        cupsd_.signal(SIGTERM);
        cupsd_.wait();
    }
    bool start(const std::string &pluginDir) {
        // Filters run as the scheduler's user, lp, and must reach their files.
        if (chmod(dir_.path.c_str(), 0755) != 0) return false;
        for (const char *sub : {"", "/root", "/bin", "/bin/backend", "/bin/filter", "/spool", "/tmp", "/cache",
                                "/state", "/log", "/out"}) {
            if (mkdir((root_ + sub).c_str(), 0755) != 0) return false;
        }
        chmod((root_ + "/tmp").c_str(), 01777);
        // Helpers of the installed CUPS, and the backend and filter under test
        // installed as the scheduler wants them (root's, not writable by others).
        for (const char *sub : {"daemon", "notifier", "cgi-bin", "monitor"}) {
            symlink((std::string(kCupsServerBin) + "/" + sub).c_str(), (root_ + "/bin/" + sub).c_str());
        }
        std::string build = getenv("SUITE_BUILD_DIR") != nullptr ? getenv("SUITE_BUILD_DIR") : "";
        if (!install(kEchoUsb, "/bin/backend/echousb", 0744) ||
            !install(build + "/filter/pstozorvaneopvp", "/bin/filter/pstozorvaneopvp", 0755) ||
            !install(std::string(kCupsServerBin) + "/filter/pstops", "/bin/filter/pstops", 0755)) {
            return false;
        }
        writeFile(root_ + "/root/cups-files.conf",
                  "ServerRoot " + root_ + "/root\nServerBin " + root_ + "/bin\nDataDir /usr/share/cups\n" +
                      "RequestRoot " + root_ + "/spool\nTempDir " + root_ + "/tmp\nCacheDir " + root_ +
                      "/cache\nStateDir " + root_ + "/state\nErrorLog " + root_ + "/log/error_log\nAccessLog " +
                      root_ + "/log/access_log\nPageLog " + root_ + "/log/page_log\nPrintcap " + root_ +
                      "/state/printcap\nFileDevice No\nSetEnv DUPLINK_PLUGIN_DIR " + pluginDir + "\n");
        writeFile(root_ + "/root/cupsd.conf", "Listen " + socket() +
                                                   "\nLogLevel debug\nMaxLogSize 0\nBrowsing No\nWebInterface No\n"
                                                   "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                                                   "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n"
                                                   "</Policy>\n");
        if (!cupsd_.start(kCupsd, {"cupsd", "-f", "-c", root_ + "/root/cupsd.conf", "-s",
                                   root_ + "/root/cups-files.conf"})) {
            return false;
        }
        // lpstat -r exits 0 also while the scheduler is not answering yet.
        return pollUntil([&] { return run({"lpstat", "-r"}).out == "scheduler is running\n"; });
    }
    // Runs a CUPS command against this scheduler.
    BackendResult run(std::vector<std::string> argv) {
        std::string program = "/usr/bin/" + argv[0];
        if (access(program.c_str(), X_OK) != 0) program = "/usr/sbin/" + argv[0];
        return runBackend(program, argv, {"CUPS_SERVER=" + socket()});
    }
    std::string errorLog() const { return readFile(root_ + "/log/error_log"); }

private:
    std::string socket() const { return root_ + "/cups.sock"; }
    bool install(const std::string &from, const char *to, mode_t mode) {
        std::string bytes = readFile(from);
        if (bytes.empty()) return false;
        writeFile(root_ + to, bytes);
        return chmod((root_ + to).c_str(), mode) == 0;
    }
    const ScratchDir &dir_;
    std::string root_;
    BackendProcess cupsd_;
};

class backendCupsScheduler : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kCupsd, X_OK) != 0) GTEST_SKIP() << "no cupsd (package cups)";
        link = dir.file("printer");
        record = dir.file("record");
        status = dir.file("status");
        writeFile(record, "");
        replaceFile(status, "media-empty-warning Tray 1 is empty\n");
        ASSERT_TRUE(emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--status", status,
                                    "--interval-ms", "50"},
                                   {}, {}, -1));
        ASSERT_TRUE(waitUntil([&] { return access(link.c_str(), F_OK) == 0; }));
        char slave[PATH_MAX];
        ASSERT_NE(realpath(link.c_str(), slave), nullptr);
        uri = std::string("echousb:") + slave;

        std::string plugins = dir.file("plugins");
        mkdir(plugins.c_str(), 0755);
        symlink(kBidihostDefault, (plugins + "/bidihost").c_str());
        ASSERT_TRUE(cups.start(plugins)) << cups.errorLog();
        std::string ppd = std::string(getenv("SUITE_SOURCE_DIR")) + "/tests/backend/flow/pdfwrite-queue.ppd";
        BackendResult added = cups.run({"lpadmin", "-p", "q", "-v", uri, "-P", ppd, "-E"});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    void TearDown() override {
        emulator.signal(SIGCONT);
        emulator.signal(SIGTERM);
        emulator.wait();
    }
    bool jobsDone() { return cups.run({"lpstat", "-o", "q"}).out.empty(); }

    ScratchDir dir;
    std::string link, record, status, uri;
    ChildProcess emulator;
    PrivateCups cups{dir};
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
    BackendResult sent = cups.run({"lp", "-d", "q", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;

    EXPECT_TRUE(pollUntil([&] { return cups.run({"lpstat", "-l", "-p", "q"}).out.find("Tray 1 is empty") !=
                                       std::string::npos; }))
        << cups.run({"lpstat", "-l", "-p", "q"}).out;
    EXPECT_NE(cups.run({"lpstat", "-l", "-p", "q"}).out.find("media-empty-warning"), std::string::npos);
    EXPECT_EQ(readFile("/var/log/duplink/printer//q"), "media-empty-warning Tray 1 is empty\n");

    emulator.signal(SIGCONT);
    EXPECT_TRUE(pollUntil([&] { return jobsDone(); }, 20000)) << cups.errorLog();
    EXPECT_TRUE(waitUntil([&] { return readFile(record).size() >= job.size(); }));
    EXPECT_TRUE(readFile(record) == job);
    EXPECT_NE(cups.errorLog().find("[Job 1] Ready to print."), std::string::npos);
}

TEST_F(backendCupsScheduler, PostScriptJobIsRenderedAndPrinted) {
    writeFile(dir.file("job.ps"),
              "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n/Helvetica findfont 24 scalefont setfont\n"
              "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n%%EOF\n");
    BackendResult sent = cups.run({"lp", "-d", "q", dir.file("job.ps")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(pollUntil([&] { return jobsDone(); }, 20000)) << cups.errorLog();
    EXPECT_TRUE(waitUntil([&] { return readFile(record).find("%%EOF") != std::string::npos; }));
    std::string printed = readFile(record);
    EXPECT_EQ(printed.compare(0, 5, "%PDF-"), 0) << printed.substr(0, 40);
    writeFile(dir.file("printed.pdf"), printed);
    BackendResult info = runBackend("/usr/bin/pdfinfo", {"pdfinfo", dir.file("printed.pdf")});
    size_t pages = info.out.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info.out << info.err;
    EXPECT_EQ(info.out.substr(info.out.find_first_not_of(' ', pages + 6), 2), "2\n") << info.out;
}

}  // namespace
