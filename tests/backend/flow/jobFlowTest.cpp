// The backends' entry and job flow, run as the scheduler runs them, on
// devices in a device tree of the test's own (named pipes stand in for
// printers): argument dispatch and usage, copies from standard input and
// from a file, the session around a job that sends nothing, the device open
// with its retry and fatal errors, and the refusal of anything that is not a
// printer device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"
#include "tests/backend/flow/deviceTree.h"
#include "tests/common/emulation.h"

namespace {

using Lines = std::vector<std::string>;

// One backend and a device of it that the test can read back.
struct Transport {
    const char *program;
    const char *name;
    const char *uri;
    const char *device;
};
const Transport kTransports[] = {
    {kEchoUsb, "echousb", "echousb:/dev/usb/lp0", "/dev/usb/lp0"},
    {kEchoParallel, "echoparallel", "echoparallel:/dev/lp0", "/dev/lp0"},
};

std::string usage(const char *name) {
    return std::string("Usage: ") + name + " [job-id] [user] [title] [copies] [options] <file>\n";
}

class backendFlow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tree.enter()); }
    // Arguments of a job: device URI, job id 42, user, title, then the rest.
    static std::vector<std::string> jobArgs(const char *uri, std::vector<std::string> rest) {
        std::vector<std::string> args = {uri, "42", "alice", "report"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    // A session on the scriptable host with job control.
    std::vector<std::string> sessionEnv() {
        writeFile(model.script, "GetCap 1\n");
        return {"PPD=" + writePpd(dir, 1), "PRINTER=office",
                "DUPLINK_PLUGIN_DIR=" + makePluginDir(dir, kBidihostScript)};
    }

    DeviceTree tree;
    ScratchDir dir;
    ModelFiles model{dir};
};

TEST_F(backendFlow, OtherArgumentCountsPrintTheUsageWithTheProgramsOwnName) {
    for (const Transport &t : kTransports) {
        for (size_t count : {2, 3, 4, 5, 8, 9}) {
            std::vector<std::string> args = {t.uri, "1", "u", "t", "1", "", "f", "x", "y"};
            args.resize(count);
            BackendResult run = runBackend(t.program, args, sessionEnv());
            EXPECT_EQ(run.status, 1) << t.name << " with " << count << " arguments";
            EXPECT_EQ(run.out, usage(t.name)) << count;
            EXPECT_EQ(run.err, "") << count;
        }
    }
    EXPECT_FALSE(access(model.log.c_str(), F_OK) == 0) << "no plug-in may be started";
}

TEST_F(backendFlow, SixArgumentsPrintOneCopyFromStandardInputWithoutPageLine) {
    std::string job = patternBytes(20000);
    for (const Transport &t : kTransports) {
        int printer = tree.addFifo(t.device);
        ASSERT_GE(printer, 0);
        BackendResult run = runBackend(t.program, jobArgs(t.uri, {"1", ""}), {}, job);
        EXPECT_EQ(run.status, 0) << t.name;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "INFO: BidiRead error\nINFO: Ready to print.\n");
        EXPECT_TRUE(readAvailable(printer) == job) << t.name;
        close(printer);
    }
}

TEST_F(backendFlow, SevenArgumentsSendTheFileCopiesTimesEachAfterPageLine) {
    std::string job = patternBytes(9000);
    writeFile(dir.file("job"), job);
    for (const Transport &t : kTransports) {
        int printer = tree.addFifo(t.device);
        ASSERT_GE(printer, 0);
        BackendResult run = runBackend(t.program, jobArgs(t.uri, {"3", "", dir.file("job")}));
        EXPECT_EQ(run.status, 0) << t.name;
        std::string copy = "PAGE: 1 / 1\nINFO: BidiRead error\n";
        EXPECT_EQ(run.err, copy + copy + copy + "INFO: Ready to print.\n");
        EXPECT_TRUE(readAvailable(printer) == job + job + job) << t.name;
        close(printer);
    }
}

TEST_F(backendFlow, NoCopiesSendNothingButOpenAndCloseTheSession) {
    writeFile(dir.file("job"), "job bytes");
    int printer = tree.addFifo("/dev/usb/lp0");
    ASSERT_GE(printer, 0);
    for (const char *copies : {"0", "none", "-2"}) {
        unlink(model.log.c_str());
        BackendResult run = runBackend(
            kEchoUsb, jobArgs("echousb:/dev/usb/lp0", {copies, "", dir.file("job")}), sessionEnv());
        EXPECT_EQ(run.status, 0) << copies;
        EXPECT_EQ(run.err, "INFO: Ready to print.\n") << copies;
        EXPECT_EQ(readAvailable(printer), "") << copies;
        Lines calls = readLines(model.log);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].rfind("New ", 0), 0u);
        EXPECT_EQ(Lines(calls.begin() + 1, calls.end()),
                  (Lines{"GetCap 2", "StartJob 42", "EndJob", "Destroy"}))
            << copies;
    }
    close(printer);
}

// Paths of the files that process pid has open.
Lines openFiles(pid_t pid) {
    Lines paths;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fdDir.c_str());
    if (dir == nullptr) return paths;
    while (dirent *entry = readdir(dir)) {
        char target[PATH_MAX];
        ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) paths.push_back(std::string(target, n));
    }
    closedir(dir);
    return paths;
}

// The print file is the backend's alone: the plug-in it starts for the
// session must not hold it open too.
TEST_F(backendFlow, PluginDoesNotInheritThePrintFile) {
    int printer = tree.addFifo("/dev/usb/lp0");
    ASSERT_GE(printer, 0);
    // A named pipe as the print file keeps the job running until the test
    // has looked at the plug-in.
    std::string printFile = dir.file("job.fifo");
    ASSERT_EQ(mkfifo(printFile.c_str(), 0600), 0);
    int writer = open(printFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    BackendProcess backend(dir.path);
    ASSERT_TRUE(backend.start(kEchoUsb, jobArgs("echousb:/dev/usb/lp0", {"1", "", printFile}), sessionEnv()));
    EXPECT_TRUE(waitForFile(model.log, "StartRead"));
    std::vector<pid_t> plugins = liveChildren(backend.pid());
    ASSERT_EQ(plugins.size(), 1u);
    Lines held = openFiles(plugins[0]);
    EXPECT_FALSE(held.empty());
    EXPECT_TRUE(std::find(held.begin(), held.end(), printFile) == held.end())
        << "the plug-in holds the print file";

    ASSERT_EQ(write(writer, "job bytes", 9), 9);
    close(writer);
    EXPECT_EQ(backend.wait(), 0);
    EXPECT_EQ(readAvailable(printer), "job bytes");
    close(printer);
}

TEST_F(backendFlow, UnopenablePrintFileEndsBeforeTheDeviceIsOpened) {
    for (const Transport &t : kTransports) {
        BackendResult run =
            runBackend(t.program, jobArgs(t.uri, {"1", "", dir.file("missing")}), sessionEnv());
        EXPECT_EQ(run.status, 1) << t.name;
        EXPECT_EQ(run.err, "ERROR: unable to open print file: No such file or directory\n") << t.name;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(access(model.log.c_str(), F_OK) == 0);
}

// A device that is busy or absent is tried again every 30 seconds; until the
// job's signal handlers are set, SIGTERM ends the backend at once.
TEST_F(backendFlow, BusyOrAbsentDeviceIsAnnouncedAndWaitedFor) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedSyscalls;
    ASSERT_TRUE(tree.addSocket("/dev/usb/lp1"));
    ASSERT_TRUE(tree.addFile("/dev/usb/lp2"));
    ASSERT_TRUE(tree.addFile("/dev/lp2"));
    const std::string notConnected = "INFO: Printer not connected; will retry in 30 seconds...\n";
    struct Case {
        const char *program, *uri, *failPath, *failErrno, *message;
    } cases[] = {
        {kEchoUsb, "echousb:/dev/usb/lp0", nullptr, nullptr, notConnected.c_str()},     // ENOENT
        {kEchoUsb, "echousb:/dev/usb/lp1", nullptr, nullptr, notConnected.c_str()},     // ENXIO
        {kEchoUsb, "echousb:/dev/usb/lp2", "/dev/usb/lp2", "5", notConnected.c_str()},  // EIO
        {kEchoUsb, "echousb:/dev/usb/lp2", "/dev/usb/lp2", "16",
         "INFO: USB port busy; will retry in 30 seconds...\n"},
        {kEchoParallel, "echoparallel:/dev/lp0?x=1", nullptr, nullptr, notConnected.c_str()},
        {kEchoParallel, "echoparallel:/dev/lp2", "/dev/lp2", "16",
         "INFO: Parallel port busy; will retry in 30 seconds...\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + kDeviceShim,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
        if (c.failPath != nullptr) {
            env.push_back(std::string("BACKEND_OPEN_FAIL_PATH=") + c.failPath);
            env.push_back(std::string("BACKEND_OPEN_FAIL_ERRNO=") + c.failErrno);
        }
        BackendProcess backend(dir.path);
        ASSERT_TRUE(backend.start(c.program, jobArgs(c.uri, {"1", ""}), env));
        EXPECT_TRUE(waitUntil([&] { return sleepWaitSeconds(backend.pid()) == 30; }))
            << c.uri << ": the next try waits 30 seconds";
        EXPECT_EQ(backend.err(), c.message) << c.uri;
        backend.signal(SIGTERM);
        EXPECT_EQ(backend.wait(), -SIGTERM) << c.uri;
    }
}

TEST_F(backendFlow, OtherOpenErrorsEndTheJobWithTheTransportsMessage) {
    ASSERT_TRUE(tree.addDir("/dev/usb/lp0"));
    ASSERT_TRUE(tree.addDir("/dev/lp0"));
    struct Case {
        const char *program, *uri, *message;
    } cases[] = {
        {kEchoUsb, "echousb:/dev/usb/lp0",
         "ERROR: Unable to open USB device \"echousb:/dev/usb/lp0\": Is a directory\n"},
        {kEchoUsb, "echousb:/tmp/x", "ERROR: Unable to open USB device \"echousb:/tmp/x\": No such device\n"},
        {kEchoUsb, "echousb:usb", "ERROR: Unable to open USB device \"echousb:usb\": No such device\n"},
        {kEchoUsb, "echousb://ACME/Writer",
         "ERROR: Unable to open USB device \"echousb://ACME/Writer\": No such device\n"},
        {kEchoParallel, "echoparallel:/dev/lp0?x=1",
         "ERROR: Unable to open parallel port device file \"/dev/lp0\": Is a directory\n"},
    };
    for (const Case &c : cases) {
        BackendResult run = runBackend(c.program, jobArgs(c.uri, {"1", ""}), sessionEnv());
        EXPECT_EQ(run.status, 1) << c.uri;
        EXPECT_EQ(run.err, c.message);
    }
    EXPECT_FALSE(access(model.log.c_str(), F_OK) == 0);
}

TEST_F(backendFlow, ParallelUriWithQueryAddressesTheDeviceFile) {
    int printer = tree.addFifo("/dev/lp1");
    ASSERT_GE(printer, 0);
    BackendResult run =
        runBackend(kEchoParallel, jobArgs("echoparallel:/dev/lp1?x=y", {"1", ""}), {}, "bytes\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readAvailable(printer), "bytes\n");
    close(printer);
}

// Only printer devices are written. Whatever else the URI names, reached
// directly, through "/dev/..", or through a link, ends the job at once
// (exit 1, no 30-second retry, no plug-in started) with an ERROR line
// naming the URI, and keeps its bytes. Links under /dev that lead to a
// device there, as udev makes them, still print.
TEST_F(backendFlow, OnlyPrinterDevicesAreWritten) {
    if (suiteInEmulatedNamespace()) GTEST_SKIP() << kEmulatedNamespace;
    const std::string kept = "root:x:0:0\n";
    std::string outside = dir.file("victim");
    writeFile(outside, kept);
    ASSERT_TRUE(tree.addFile("/dev/usb/lp0", kept));
    ASSERT_TRUE(tree.addFile("/dev/lp0", kept));
    ASSERT_TRUE(tree.addDir("/dev/usb/by-id"));
    ASSERT_EQ(symlink(outside.c_str(), "/dev/usb/by-id/victim"), 0);
    // A FIFO outside /dev, reached by a link from inside it.
    std::string outsideFifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(outsideFifo.c_str(), 0666), 0);
    int outsideReader = open(outsideFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(outsideReader, 0);
    ASSERT_EQ(symlink(outsideFifo.c_str(), "/dev/lp5"), 0);
    // A character device node planted outside /dev.
    std::string outsideNode = dir.file("null");
    ASSERT_EQ(mknod(outsideNode.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);

    struct Refused {
        const char *program;
        std::string uri, file;
    } refused[] = {
        {kEchoUsb, "echousb:/dev/usb/lp0", "/dev/usb/lp0"},
        {kEchoUsb, "echousb:/dev/.." + outside, outside},
        {kEchoUsb, "echousb:/dev/usb/by-id/victim", outside},
        {kEchoUsb, "echousb:/dev/../" + outsideNode, ""},
        {kEchoParallel, "echoparallel:/dev/lp0", "/dev/lp0"},
        {kEchoParallel, "echoparallel:" + outside, outside},
        {kEchoParallel, "echoparallel:/dev/../" + outside + "?x=1", outside},
        {kEchoParallel, "echoparallel:/dev/lp5", ""},
        {kEchoParallel, "echoparallel:" + outsideNode, ""},
    };
    for (const Refused &c : refused) {
        BackendProcess backend(dir.path);
        ASSERT_TRUE(backend.start(c.program, jobArgs(c.uri.c_str(), {"1", ""}), sessionEnv()));
        // Waiting 30 seconds would show as a timeout here.
        EXPECT_EQ(backend.wait(kWaitMs), 1) << c.uri;
        EXPECT_EQ(backend.err(), "ERROR: Device URI \"" + c.uri + "\" does not name a printer device\n");
        if (!c.file.empty()) {
            EXPECT_EQ(readFile(c.file), kept) << c.uri;
        }
    }
    EXPECT_EQ(readAvailable(outsideReader), "");
    close(outsideReader);
    EXPECT_FALSE(access(model.log.c_str(), F_OK) == 0) << "no plug-in may be started";

    // A link under /dev to a printer device there prints.
    int printer = tree.addFifo("/dev/usb/lp1");
    ASSERT_GE(printer, 0);
    ASSERT_EQ(symlink("../lp1", "/dev/usb/by-id/usb-ACME_Writer-if00"), 0);
    BackendResult run = runBackend(
        kEchoUsb, jobArgs("echousb:/dev/usb/by-id/usb-ACME_Writer-if00", {"1", ""}), {}, "bytes\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readAvailable(printer), "bytes\n");
    close(printer);
}

}  // namespace
