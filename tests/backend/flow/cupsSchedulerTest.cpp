// The backends under the real CUPS scheduler: a private cupsd (its own
// configuration, spool, state and log directories, listening on a local
// socket) with a queue on echousb:/dev/pts/N, the printer emulator's
// pseudo-terminal (root:lp 0660, as a printer device is). The backends are
// installed as the package installs them, so the scheduler runs them as its
// user lp. A job sent with lp reaches the emulated printer, and the status
// the printer sends shows in the queue's printer-state-message and reasons;
// a queue whose URI names anything but a printer device fails its jobs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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
#include "tests/common/printerHold.h"
#include "tests/common/privateCups.h"
#include "tests/common/sandboxPlaces.h"

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";
constexpr const char *kLogDir = "/var/log/duplink/printer";
constexpr const char *kSchedulerUser = "lp";

// A field of /proc/<pid>/status ("Uid", "PPid", ...), without its name.
std::string procStatusField(pid_t pid, const std::string &name) {
    for (const std::string &line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 2);
    }
    return "";
}

// Processes named comm that descend from ancestor (other tests may run the
// same programs beside this one).
std::vector<pid_t> descendantsNamed(pid_t ancestor, const std::string &comm) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent *entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || readFile("/proc/" + std::to_string(pid) + "/comm") != comm + "\n") continue;
        for (pid_t up = pid; up > 1; up = static_cast<pid_t>(atoi(procStatusField(up, "PPid").c_str()))) {
            if (up == ancestor) {
                found.push_back(pid);
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// The level letter of the scheduler's log line that holds text, or 0.
char logLevelOf(const std::string &log, const std::string &text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return 0;
    size_t lineEnd = log.rfind('\n', at);
    return log[lineEnd == std::string::npos ? 0 : lineEnd + 1];
}

// The real, effective, saved and file-system user ids, as /proc shows them.
std::string allIds(uid_t id) {
    std::string n = std::to_string(id);
    return n + "\t" + n + "\t" + n + "\t" + n;
}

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
                                    "--interval-ms", "50", "--hold", hold, "--group", "lp"},
                                   {}, {}, -1));
        ASSERT_TRUE(waitUntil([&] { return access(link.c_str(), F_OK) == 0; }));
        char slave[PATH_MAX];
        ASSERT_NE(realpath(link.c_str(), slave), nullptr);
        uri = std::string("echousb:") + slave;

        // The scheduler runs the backends, and they the plug-in, as lp: a
        // copy lp can reach, wherever the build tree lies.
        std::string plugins = dir.file("plugins");
        mkdir(plugins.c_str(), 0755);
        ASSERT_TRUE(sandboxInstall(kBidihostDefault, plugins + "/bidihost", 0755));
        PrivateCupsOptions options;
        options.backends = {{kEchoUsb, "echousb"}, {kEchoParallel, "echoparallel"}};
        options.filters = {
            {std::string(getenv("SUITE_BUILD_DIR")) + "/filter/pstozorvaneopvp", "pstozorvaneopvp"}};
        options.systemFilters = {"pstops"};
        options.setEnv = {"DUPLINK_PLUGIN_DIR=" + plugins};
        ASSERT_TRUE(cups.start(options)) << cups.errorLog();
        // The status log directory as the package ships it: the backends'.
        const passwd *lp = getpwnam(kSchedulerUser);
        ASSERT_NE(lp, nullptr);
        lpUid = lp->pw_uid;
        ASSERT_EQ(system((std::string("mkdir -p ") + kLogDir).c_str()), 0);
        ASSERT_EQ(chown(kLogDir, lp->pw_uid, lp->pw_gid), 0);
        ASSERT_TRUE(addQueue("q", uri));
    }
    // Adds a queue on uri with the test PPD; a job the backend fails is
    // aborted rather than stopping the queue.
    bool addQueue(const std::string &name, const std::string &deviceUri) {
        std::string ppd = std::string(getenv("SUITE_SOURCE_DIR")) + "/tests/backend/flow/pdfwrite-queue.ppd";
        CupsCommandResult added = cups.run({"lpadmin", "-p", name, "-v", deviceUri, "-P", ppd, "-E", "-o",
                                            "printer-error-policy=abort-job"});
        EXPECT_EQ(added.status, 0) << added.err;
        return added.status == 0;
    }
    void TearDown() override {
        emulator.signal(SIGCONT);
        emulator.signal(SIGTERM);
        emulator.wait();
    }
    bool jobsDone() { return cups.queueEmpty("q"); }
    void holdPrinter() {
        ASSERT_EQ(holdEmulatedPrinter(hold, [this] { return emulator.errText(); }), 0);
    }

    ScratchDir dir;
    uid_t lpUid = 0;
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
    holdPrinter();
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

// The scheduler runs the backends, installed executable by all, as lp: the
// backend and the plug-in it starts hold no more rights than that user, and
// the job still prints and reports its printer's status.
TEST_F(backendCupsScheduler, BackendAndPluginRunAsTheSchedulersUser) {
    holdPrinter();  // the printer takes no data: the job waits on it
    std::string job = patternBytes(1 << 20);
    writeFile(dir.file("job.bin"), job);
    CupsCommandResult sent = cups.run({"lp", "-d", "q", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;

    std::vector<pid_t> backends, plugins;
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        backends = descendantsNamed(cups.pid(), "echousb");
        plugins = descendantsNamed(cups.pid(), "bidihost");
        return backends.size() == 1 && plugins.size() == 1;
    })) << cups.errorLog();
    for (pid_t pid : backends) EXPECT_EQ(procStatusField(pid, "Uid"), allIds(lpUid)) << "echousb";
    for (pid_t pid : plugins) EXPECT_EQ(procStatusField(pid, "Uid"), allIds(lpUid)) << "bidihost";

    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return cups.run({"lpstat", "-l", "-p", "q"}).out.find("Tray 1 is empty") != std::string::npos;
    })) << cups.errorLog();
    std::string log = std::string(kLogDir) + "/q";
    EXPECT_EQ(readFile(log), "media-empty-warning Tray 1 is empty\n");
    struct stat info;
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, lpUid) << "the log is written by the backend as lp";

    unlink(hold.c_str());
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return jobsDone(); })) << cups.errorLog();
    EXPECT_EQ(cups.jobState(1), "completed");
    EXPECT_TRUE(waitUntil([&] { return readFile(record).size() >= job.size(); }));
    EXPECT_TRUE(readFile(record) == job);

    // So does echoparallel, on the same printer.
    ASSERT_TRUE(addQueue("par", "echoparallel:" + uri.substr(strlen("echousb:"))));
    holdPrinter();
    sent = cups.run({"lp", "-d", "par", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        backends = descendantsNamed(cups.pid(), "echoparallel");
        return backends.size() == 1;
    })) << cups.errorLog();
    for (pid_t pid : backends) EXPECT_EQ(procStatusField(pid, "Uid"), allIds(lpUid)) << "echoparallel";
    unlink(hold.c_str());
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("par"); })) << cups.errorLog();
    EXPECT_TRUE(waitUntil([&] { return readFile(record).size() >= 2 * job.size(); }));
    EXPECT_TRUE(readFile(record) == job + job);

    // The device listing runs as lp too.
    CupsCommandResult listed = cups.run({"lpinfo", "--include-schemes", "echousb,echoparallel", "-v"});
    EXPECT_NE(listed.out.find("direct echousb:/dev/"), std::string::npos) << listed.out << listed.err;
}

// Without its log directory (lp cannot make it under /var/log) the job
// prints and reports as before; the missing log is one DEBUG line.
TEST_F(backendCupsScheduler, MissingLogDirectoryIsOneDebugLine) {
    ASSERT_EQ(system("rm -rf /var/log/duplink"), 0);
    holdPrinter();
    writeFile(dir.file("job.bin"), patternBytes(1 << 20));
    CupsCommandResult sent = cups.run({"lp", "-d", "q", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return cups.run({"lpstat", "-l", "-p", "q"}).out.find("Tray 1 is empty") != std::string::npos;
    })) << cups.errorLog();
    // Status arrives again while the job waits: the log is not tried anew.
    replaceFile(status, "toner-low Toner is low\n");
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return cups.run({"lpstat", "-l", "-p", "q"}).out.find("Toner is low") != std::string::npos;
    })) << cups.errorLog();
    unlink(hold.c_str());
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return jobsDone(); })) << cups.errorLog();
    EXPECT_EQ(cups.jobState(1), "completed");

    std::string errors = cups.errorLog();
    const std::string line = "[Job 1] mkDirP:mkdir /var/log/duplink/printer/ failed: Permission denied\n";
    EXPECT_EQ(logLevelOf(errors, line), 'D') << errors;
    EXPECT_EQ(errors.find(line, errors.find(line) + 1), std::string::npos) << "one line for the whole job";
    EXPECT_NE(access("/var/log/duplink", F_OK), 0);
}

// A queue whose URI names a file, directly or through /dev/.., fails its
// job at once with an ERROR line; the file keeps its bytes, whether the
// scheduler's user may write it or not.
TEST_F(backendCupsScheduler, QueueOnAFileFailsItsJobAndLeavesTheFile) {
    const std::string content = "root:secret:0:0\n";
    std::string lpFile = dir.file("lp-file");
    std::string rootFile = dir.file("root-file");
    writeFile(lpFile, content);
    writeFile(rootFile, content);
    ASSERT_EQ(chown(lpFile.c_str(), lpUid, 0), 0);
    ASSERT_EQ(chmod(rootFile.c_str(), 0600), 0);
    struct Case {
        std::string queue, uri, file, message;
    } cases[] = {
        {"usbfile", "echousb:/dev/.." + lpFile, lpFile,
         "Device URI \"echousb:/dev/.." + lpFile + "\" does not name a printer device"},
        {"parfile", "echoparallel:" + lpFile, lpFile,
         "Device URI \"echoparallel:" + lpFile + "\" does not name a printer device"},
        {"usbroot", "echousb:/dev/.." + rootFile, rootFile,
         "Unable to open USB device \"echousb:/dev/.." + rootFile + "\": Permission denied"},
        {"parroot", "echoparallel:" + rootFile, rootFile,
         "Unable to open parallel port device file \"" + rootFile + "\": Permission denied"},
    };
    writeFile(dir.file("job.bin"), patternBytes(4096));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queue);
        ASSERT_TRUE(addQueue(c.queue, c.uri));
        CupsCommandResult sent = cups.run({"lp", "-d", c.queue, "-o", "raw", dir.file("job.bin")});
        ASSERT_EQ(sent.status, 0) << sent.err;
        // "request id is <queue>-<id> (1 file(s))"
        int jobId = atoi(sent.out.c_str() + sent.out.find(c.queue + "-") + c.queue.size() + 1);
        EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty(c.queue); })) << cups.errorLog();
        EXPECT_EQ(cups.jobState(jobId), "aborted");
        // The scheduler's log shows the message's quotes escaped.
        std::string logged = "[Job " + std::to_string(jobId) + "] ";
        for (char ch : c.message) logged += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        EXPECT_EQ(logLevelOf(cups.errorLog(), logged + "\n"), 'E') << logged << "\n" << cups.errorLog();
        EXPECT_EQ(readFile(c.file), content) << "the file is unchanged";
    }
    EXPECT_EQ(cups.errorLog().find("will retry in 30 seconds"), std::string::npos);
}

}  // namespace
