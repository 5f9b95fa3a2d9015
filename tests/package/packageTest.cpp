// The Debian package as an administrator meets it, installed with dpkg -i
// into a private root (tests/private-root: overlays over /usr, /var/lib and
// /var/cache inside the sandbox) from which every file of the package was
// first removed: each part lies where its caller looks for it, CUPS lists
// the model, a queue made with lpadmin -m prints through a private cupsd to
// the printer emulator with the status read back, and dpkg -r and -P leave
// nothing of the package behind.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/common/privateCups.h"
#include "tests/common/processTree.h"
#include "tests/package/packageHarness.h"

namespace {

constexpr const char *kPrinterEmulator = PACKAGE_TEST_PRINTER_EMULATOR;
constexpr const char *kPackageName = "zorvane-printer-suite";
constexpr const char *kModel = "Zorvane Demo Printer";
constexpr const char *kConfFile = "/etc/quayd.conf";
constexpr const char *kSpoolRoot = "/var/spool/quayd";
constexpr const char *kCupsServerBin = "/usr/lib/cups";
constexpr const char *kUnitFile = "/usr/lib/systemd/system/quayd.service";
const std::vector<std::string> kDaemonPrograms = {"quayd", "quayd-spool", "quayd-output", "quayd-status"};
const std::vector<std::string> kManPages = {
    "man8/bidihost.8.gz", "man8/echousb.8.gz",     "man8/echoparallel.8.gz", "man8/pstozorvaneopvp.8.gz",
    "man8/quayd.8.gz",    "man8/quayd-spool.8.gz", "man5/quayd.conf.5.gz"};

std::string sourceDir() { return getenv("SUITE_SOURCE_DIR"); }
std::string buildDir() { return getenv("SUITE_BUILD_DIR"); }

// The installed path in dpkg's file list that ends with suffix, or "".
std::string installedPath(const std::vector<std::string> &list, const std::string &suffix) {
    for (const std::string &path : list) {
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return path;
        }
    }
    return "";
}

class package : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(getenv("SUITE_PRIVATE_ROOT"), "1") << "runs only inside tests/private-root";
        deb = newestDeb(buildDir() + "/package");
        ASSERT_FALSE(deb.empty()) << "no package in " << buildDir()
                                  << "/package (test package_build makes it)";
        entries = packageEntries(deb);
        ASSERT_GT(entries.size(), 20u);
        // A clean tree: nothing of the package is there before dpkg puts it.
        for (const PackageEntry &entry : entries) {
            if (entry.type != 'd') unlink(entry.path.c_str());
            there[entry.path] = exists(entry.path);
        }
        CommandResult installed = runCommand({"dpkg", "-i", deb});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        files = lines(runCommand({"dpkg", "-L", kPackageName}).out);
    }

    std::string deb;
    std::vector<PackageEntry> entries;
    std::map<std::string, bool> there;
    std::vector<std::string> files;
};

TEST_F(package, EachPartLiesWhereItsCallerLooksForIt) {
    // Backends: executable by all (0755), so the scheduler runs them as its
    // own user lp, not as root.
    for (const char *backend : {"echousb", "echoparallel"}) {
        struct stat st;
        std::string path = std::string(kCupsServerBin) + "/backend/" + backend;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
    }
    EXPECT_EQ(access((std::string(kCupsServerBin) + "/filter/pstozorvaneopvp").c_str(), X_OK), 0);
    // quayd starts the other three by name from PATH, where it lies itself.
    for (const std::string &program : kDaemonPrograms) {
        EXPECT_EQ(access(("/usr/sbin/" + program).c_str(), X_OK), 0) << program;
    }
    std::string bidihost = installedPath(files, "/duplink/plugins/bidihost");
    EXPECT_FALSE(bidihost.empty());
    EXPECT_EQ(access(bidihost.c_str(), X_OK), 0) << bidihost;

    // The PPD names the vector driver by its installed, absolute path.
    std::string ppd = installedPath(files, ".ppd");
    ASSERT_EQ(ppd.compare(0, 15, "/usr/share/ppd/"), 0) << ppd;
    std::string driver;
    for (const std::string &line : lines(readText(ppd))) {
        if (line.compare(0, 13, "*opvpDriver: ") == 0) driver = line.substr(14, line.size() - 15);
    }
    EXPECT_EQ(driver.compare(0, 1, "/"), 0) << driver;
    EXPECT_EQ(installedPath(files, driver), driver);
    EXPECT_TRUE(exists(driver)) << driver;

    // The service, its configuration file (a conffile: dpkg keeps local
    // changes) and the spool root.
    std::string unit = readText(kUnitFile);
    EXPECT_TRUE(contains(unit, "Type=simple")) << unit;
    EXPECT_TRUE(contains(unit, "Restart=on-failure")) << unit;
    EXPECT_TRUE(contains(unit, "ExecStart=/usr/sbin/quayd\n")) << unit;
    EXPECT_EQ(readText(kConfFile), readText(sourceDir() + "/packaging/quayd.conf"));
    CommandResult conffiles = runCommand({"dpkg-query", "-W", "-f=${Conffiles}", kPackageName});
    EXPECT_TRUE(contains(conffiles.out, std::string(kConfFile) + " ")) << conffiles.out;
    EXPECT_TRUE(isDirectory(kSpoolRoot));

    CommandResult depends = runCommand({"dpkg-query", "-W", "-f=${Depends}", kPackageName});
    for (const char *needed : {"libcups2", "ghostscript", "cups-daemon", "cups-client"}) {
        EXPECT_TRUE(contains(depends.out, needed)) << needed << " missing from: " << depends.out;
    }
    EXPECT_TRUE(exists("/usr/share/doc/zorvane-printer-suite/copyright"));

    // Manual pages, as man finds them after the install.
    for (const std::string &page : kManPages) {
        std::string path = "/usr/share/man/" + page;
        ASSERT_TRUE(exists(path)) << path;
        CommandResult shown = runCommand({"man", "--warnings", "-l", path}, {"MANWIDTH=80"});
        EXPECT_EQ(shown.status, 0) << path;
        EXPECT_EQ(shown.err, "") << path;
        EXPECT_TRUE(contains(shown.out, "NAME")) << path;
    }
}

TEST_F(package, RemoveLeavesOnlyTheConfigurationFileAndPurgeNothing) {
    CommandResult removed = runCommand({"dpkg", "-r", kPackageName});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    for (const PackageEntry &entry : entries) {
        if (entry.type == 'd') continue;
        if (entry.path == kConfFile) {
            EXPECT_TRUE(exists(entry.path)) << "dpkg -r keeps the configuration file";
        } else {
            EXPECT_FALSE(exists(entry.path)) << entry.path << " left after dpkg -r";
        }
    }
    CommandResult purged = runCommand({"dpkg", "-P", kPackageName});
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    for (const PackageEntry &entry : entries) {
        // Directories that were there before (/usr/lib/cups/backend, ...) stay.
        if (entry.type == 'd' && there[entry.path]) continue;
        EXPECT_FALSE(exists(entry.path)) << entry.path << " left after dpkg -P";
    }
    CommandResult status = runCommand({"dpkg-query", "-W", "-f=${db:Status-Status}", kPackageName});
    EXPECT_TRUE(status.status != 0 || status.out == "not-installed") << status.out;
}

TEST_F(package, ServiceUnitPassesSystemdAnalyzeVerify) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze (package systemd)";
    CommandResult verified = runCommand({"systemd-analyze", "verify", kUnitFile});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_FALSE(contains(verified.out + verified.err, "quayd")) << verified.out << verified.err;
}

// The printer emulator on a pseudo-terminal, which records what it receives
// and sends status text while it prints.
struct Printer {
    bool start(const Scratch &dir) {
        record = dir.file("received");
        hold = dir.file("hold");
        writeText(dir.file("status"), "media-empty-warning Tray 2 is empty\n");
        writeText(record, "");
        std::string link = dir.file("printer");
        if (!emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--status",
                             dir.file("status"), "--interval-ms", "50", "--hold", hold, "--group", "lp"},
                            {}, dir.file("emulator.out"))) {
            return false;
        }
        if (!PrivateCups::pollUntil([&] { return exists(link); })) return false;
        char device[PATH_MAX];
        if (realpath(link.c_str(), device) == nullptr) return false;
        uri = std::string("echousb:") + device;
        return true;
    }
    Background emulator;
    // While this file exists the printer takes no data but reports status.
    std::string record, uri, hold;
};

// The model's PPD name as lpinfo -m lists it, or "".
std::string listedModel(PrivateCups &cups) {
    for (const std::string &line : lines(cups.run({"lpinfo", "-m"}).out)) {
        if (contains(line, kModel)) return line.substr(0, line.find(' '));
    }
    return "";
}

const char kJob[] =
    "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n/Helvetica findfont 24 scalefont setfont\n"
    "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n%%EOF\n";

int countRecords(const std::string &text, const std::string &start) {
    int count = 0;
    for (const std::string &line : lines(text)) count += line.compare(0, start.size(), start) == 0 ? 1 : 0;
    return count;
}

TEST_F(package, ModelIsListedAndAQueueMadeWithItPrintsThroughTheScheduler) {
    Scratch dir;
    Printer printer;
    ASSERT_TRUE(printer.start(dir));
    // The scheduler's own programs are the installed ones: no plug-in
    // directory or driver path is pointed anywhere.
    PrivateCups cups(dir.path);
    PrivateCupsOptions options;
    options.serverBin = kCupsServerBin;
    ASSERT_TRUE(cups.start(options)) << cups.errorLog();

    std::string model = listedModel(cups);
    ASSERT_FALSE(model.empty()) << cups.run({"lpinfo", "-m"}).out;
    std::string ppd = installedPath(files, ".ppd");
    CommandResult tested = runCommand({"cupstestppd", ppd});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;

    CupsCommandResult added = cups.run({"lpadmin", "-p", "office", "-E", "-v", printer.uri, "-m", model});
    ASSERT_EQ(added.status, 0) << added.err;
    writeText(dir.file("job.ps"), kJob);
    CupsCommandResult sent = cups.run({"lp", "-d", "office", dir.file("job.ps")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("office"); }, 60000)) << cups.errorLog();
    EXPECT_EQ(cups.jobState(1), "completed") << cups.errorLog();
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return contains(readText(printer.record), "ENDJOB"); }))
        << readText(printer.record);
    std::string received = readText(printer.record);
    EXPECT_EQ(countRecords(received, "PAGE "), 2) << received;

    // The printer's status came back through the installed bidihost: a raw
    // job larger than the device's buffer waits on a busy printer until the
    // backend has read the status once.
    writeText(printer.hold, "");
    writeText(dir.file("job.bin"), std::string(1 << 20, '\0'));
    sent = cups.run({"lp", "-d", "office", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(
        PrivateCups::pollUntil([] { return !readText("/var/log/duplink/printer/office").empty(); }, 60000))
        << cups.errorLog();
    unlink(printer.hold.c_str());
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("office"); }, 60000)) << cups.errorLog();
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return contains(cups.run({"lpstat", "-l", "-p", "office"}).out, "Alerts: media-empty-warning");
    })) << cups.run({"lpstat", "-l", "-p", "office"}).out
        << cups.errorLog();
    EXPECT_TRUE(contains(cups.errorLog(), "Tray 2 is empty")) << "the message as the job showed it";
    EXPECT_EQ(readText("/var/log/duplink/printer/office"), "media-empty-warning Tray 2 is empty\n");
    cups.stop();
}

TEST_F(package, AJobFromACupsQueueGoesThroughQuaydToThePrinter) {
    Scratch dir;
    Printer printer;
    ASSERT_TRUE(printer.start(dir));
    PrivateCups cups(dir.path);
    PrivateCupsOptions options;
    options.serverBin = kCupsServerBin;
    ASSERT_TRUE(cups.start(options)) << cups.errorLog();
    // quayd serves "net", the emulated printer's device; started as the
    // service unit starts it, with the installed programs on PATH. Its
    // output program outlives it, so it is ended with it, by pid.
    writeText(kConfFile, "net " + printer.uri.substr(strlen("echousb:")) + " A4 the emulated printer\n");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::vector<pid_t> known = processChildren(getpid());
    Background quayd;
    ASSERT_TRUE(
        quayd.start({"/usr/sbin/quayd"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir.file("quayd.out")));
    EXPECT_TRUE(PrivateCups::pollUntil([] { return acceptsOn(22222); }));

    // A raw CUPS queue on quayd, printing through CUPS's own ipp backend:
    // the document reaches the printer as it was sent.
    CupsCommandResult added =
        cups.run({"lpadmin", "-p", "tonet", "-E", "-v", "ipp://127.0.0.1:22222/printers/net", "-m", "raw"});
    ASSERT_EQ(added.status, 0) << added.err;
    writeText(dir.file("job.ps"), kJob);
    CupsCommandResult sent = cups.run({"lp", "-d", "tonet", dir.file("job.ps")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(
        PrivateCups::pollUntil([&] { return readText(printer.record).size() >= strlen(kJob); }, 60000))
        << cups.errorLog();
    EXPECT_EQ(readText(printer.record), kJob);
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("tonet"); }));
    EXPECT_EQ(cups.jobState(1), "completed");

    EXPECT_EQ(quayd.stop(), 0);
    cups.stop();
    EXPECT_EQ(processTreeLeftBehind(known), std::vector<std::string>{}) << "left running";
}

}  // namespace
