// The Debian package as an administrator meets it, installed with dpkg -i
// into a private root (tests/private-root: overlays over /usr, /var/lib and
// /var/cache inside the sandbox) from which every file of the package was
// first removed: each part lies where its caller looks for it, the service
// has its account and private spool, CUPS lists the model, a queue made
// with lpadmin -m prints through a private cupsd to the printer emulator
// with the status read back, quayd as its account delivers to a printer
// device of group lp, an upgrade from the package whose quayd ran as root
// keeps waiting jobs and the edited configuration, and dpkg -r and -P leave
// nothing of the package behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/loopback.h"
#include "tests/common/privateCups.h"
#include "tests/common/processTree.h"
#include "tests/common/sandboxPlaces.h"
#include "tests/package/packageHarness.h"

namespace {

constexpr const char *kSpoolRacer = PACKAGE_TEST_SPOOL_RACER;
constexpr const char *kPackageName = "zorvane-printer-suite";
constexpr const char *kConfFile = "/etc/quayd.conf";
constexpr const char *kSpoolRoot = "/var/spool/quayd";
constexpr const char *kSpoolAside = "/var/spool/quayd.migrating";
constexpr const char *kCupsServerBin = "/usr/lib/cups";
constexpr const char *kUnitFile = "/usr/lib/systemd/system/quayd.service";
constexpr const char *kAccount = "quayd";
constexpr const char *kStatusLogDir = "/var/log/duplink/printer";
constexpr const char *kStatusLogRoot = "/var/log/duplink";
// quayd is the administrator's command; the programs it starts by name are
// not, and lie in a private directory that the unit's PATH names first.
constexpr const char *kSbinDir = "/usr/sbin";
constexpr const char *kLibexecDir = "/usr/libexec/quayd";
const std::vector<std::string> kHelperPrograms = {"quayd-spool", "quayd-output", "quayd-status"};
// System accounts lie below the first uid for people (Debian: 1000).
constexpr uid_t kFirstUserUid = 1000;
const std::vector<std::string> kManPages = {
    "man8/bidihost.8.gz",        "man8/echousb.8.gz",    "man8/echoparallel.8.gz",
    "man8/pstozorvaneopvp.8.gz", "man8/quayd.8.gz",      "man8/quayd-spool.8.gz",
    "man8/quayd-jobs.8.gz",      "man5/quayd.conf.5.gz", "man8/zorvane-printer-app.8.gz"};
// The printer application's service: unit, account, spool and state, port.
constexpr const char *kAppUnitFile = "/usr/lib/systemd/system/zorvane-printer-app.service";
constexpr const char *kAppAccount = "zorvane-app";
constexpr const char *kAppSpool = "/var/spool/zorvane-printer-app";
constexpr const char *kAppStateDir = "/var/lib/zorvane-printer-app";
constexpr const char *kAppRuntimeDir = "/run/zorvane-printer-app";
constexpr int kAppPort = 8632;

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

// A clean tree: nothing of the package at deb is there before dpkg puts
// it. Returns its entries; there records which of them were there already.
std::vector<PackageEntry> clearPackageFiles(const std::string &deb, std::map<std::string, bool> &there) {
    std::vector<PackageEntry> entries = packageEntries(deb);
    for (const PackageEntry &entry : entries) {
        if (entry.type != 'd') unlink(entry.path.c_str());
        there[entry.path] = exists(entry.path);
    }
    return entries;
}

// The value of a unit's setting ("User=..."), "" when it is not set.
std::string unitSetting(const std::string &unit, const std::string &name) {
    for (const std::string &line : lines(unit)) {
        if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
    }
    return "";
}

// quayd as the unit starts it: its user, group and supplementary groups,
// no capability, no new privileges, and the unit's PATH.
struct ServiceCommand {
    std::vector<std::string> argv, env;
};
ServiceCommand serviceCommand(const std::string &unit) {
    std::string groups = unitSetting(unit, "SupplementaryGroups");
    for (char &c : groups) c = c == ' ' ? ',' : c;
    std::string path = unitSetting(unit, "Environment");
    return {{"setpriv", "--reuid=" + unitSetting(unit, "User"), "--regid=" + unitSetting(unit, "Group"),
             "--groups=" + groups, "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
             unitSetting(unit, "ExecStart")},
            {path}};
}

// The real user id of a running process, from /proc; -1 when it is gone.
long processUid(pid_t pid) {
    for (const std::string &line : lines(readText("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.compare(0, 4, "Uid:") == 0) return strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

struct FileOwner {
    uid_t uid;
    gid_t gid;
    unsigned mode;
};
FileOwner ownerOf(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

class package : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(getenv("SUITE_PRIVATE_ROOT"), "1") << "runs only inside tests/private-root";
        deb = newestDeb(buildDir() + "/package");
        ASSERT_FALSE(deb.empty()) << "no package in " << buildDir()
                                  << "/package (test package_build makes it)";
        entries = clearPackageFiles(deb, there);
        ASSERT_GT(entries.size(), 20u);
        CommandResult installed = runCommand({"dpkg", "-i", deb});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        files = lines(runCommand({"dpkg", "-L", kPackageName}).out);
    }

    std::string deb;
    std::vector<PackageEntry> entries;
    std::map<std::string, bool> there;
    std::vector<std::string> files;
};

// Upgrades to `deb`. The sample quayd.conf changed since the previous
// package, and the administrator edited theirs: dpkg asks which to keep,
// and the answer is the administrator's (what its prompt offers by
// default).
CommandResult upgradeKeepingConfiguration(const std::string &deb) {
    return runCommand({"dpkg", "--force-confold", "-i", deb});
}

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
    EXPECT_EQ(access((std::string(kSbinDir) + "/quayd").c_str(), X_OK), 0);
    for (const std::string &program : kHelperPrograms) {
        EXPECT_EQ(access((std::string(kLibexecDir) + "/" + program).c_str(), X_OK), 0) << program;
        EXPECT_FALSE(exists(std::string(kSbinDir) + "/" + program)) << program << " is not a command";
    }
    // The administrator's command for the waiting jobs.
    EXPECT_EQ(access("/usr/sbin/quayd-jobs", X_OK), 0);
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
    EXPECT_TRUE(contains(unit, "\nEnvironment=PATH=" + std::string(kLibexecDir) + ":")) << unit;
    EXPECT_EQ(readText(kConfFile), readText(sourceDir() + "/packaging/quayd.conf"));
    CommandResult conffiles = runCommand({"dpkg-query", "-W", "-f=${Conffiles}", kPackageName});
    EXPECT_TRUE(contains(conffiles.out, std::string(kConfFile) + " ")) << conffiles.out;

    // What the model's queue needs on a minimal system comes with it: cups
    // for cups-driverd (lpinfo -m, lpadmin -m) and the scheduler's filters,
    // cups-filters for PDF and text jobs.
    CommandResult depends = runCommand({"dpkg-query", "-W", "-f=${Depends}", kPackageName});
    std::vector<std::string> dependedOn;
    for (size_t at = 0; at < depends.out.size();) {
        size_t end = depends.out.find(", ", at);
        if (end == std::string::npos) end = depends.out.size();
        std::string entry = depends.out.substr(at, end - at);
        dependedOn.push_back(entry.substr(0, entry.find_first_of(" (|")));
        at = end + 2;
    }
    for (const char *needed :
         {"libcups2", "ghostscript", "cups", "cups-daemon", "cups-client", "cups-filters"}) {
        EXPECT_NE(std::find(dependedOn.begin(), dependedOn.end(), needed), dependedOn.end())
            << needed << " missing from: " << depends.out;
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

TEST_F(package, TheServiceHasItsOwnAccountAndAPrivateSpool) {
    const passwd *account = getpwnam(kAccount);
    ASSERT_NE(account, nullptr) << "no account " << kAccount;
    uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    EXPECT_GT(uid, 0u);
    EXPECT_LT(uid, kFirstUserUid) << "a system account";
    EXPECT_STREQ(account->pw_shell, "/usr/sbin/nologin");
    const group *own = getgrgid(gid);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->gr_name, kAccount);
    // Member of lp, the printer devices' group.
    const group *lp = getgrnam("lp");
    ASSERT_NE(lp, nullptr);
    bool member = false;
    for (char **name = lp->gr_mem; *name != nullptr; ++name) member = member || strcmp(*name, kAccount) == 0;
    EXPECT_TRUE(member) << "not in group lp";

    // The spool root: the account's alone. The backends' status logs: lp's.
    FileOwner spool = ownerOf(kSpoolRoot);
    EXPECT_TRUE(isDirectory(kSpoolRoot));
    EXPECT_EQ(spool.uid, uid);
    EXPECT_EQ(spool.gid, gid);
    EXPECT_EQ(spool.mode, 0700u);
    FileOwner logs = ownerOf(kStatusLogDir);
    EXPECT_TRUE(isDirectory(kStatusLogDir));
    EXPECT_EQ(logs.uid, getpwnam("lp")->pw_uid);
    EXPECT_EQ(logs.mode, 0755u);

    // The unit runs quayd as that account.
    std::string unit = readText(kUnitFile);
    EXPECT_EQ(unitSetting(unit, "User"), kAccount);
    EXPECT_EQ(unitSetting(unit, "Group"), kAccount);
    EXPECT_EQ(unitSetting(unit, "SupplementaryGroups"), "lp");
    EXPECT_EQ(unitSetting(unit, "ReadWritePaths"), kSpoolRoot);

    // Installing again (a reinstall or an upgrade) keeps the account and
    // puts back a spool root that was made loose.
    ASSERT_EQ(chmod(kSpoolRoot, 0777), 0);
    CommandResult again = runCommand({"dpkg", "-i", deb});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(getpwnam(kAccount)->pw_uid, uid);
    EXPECT_EQ(ownerOf(kSpoolRoot).mode, 0700u);
}

TEST_F(package, RemoveLeavesOnlyTheConfigurationFileAndPurgeNothing) {
    // What the service and the backends leave as they work: a printer's
    // spool with a waiting job, and a status log.
    std::string printerSpool = std::string(kSpoolRoot) + "/office";
    ASSERT_EQ(mkdir(printerSpool.c_str(), 0700), 0);
    writeText(printerSpool + "/quayd-job-list", printerSpool + "/Ab12Cd\n");
    writeText(printerSpool + "/Ab12Cd", kTestJob);
    writeText(std::string(kStatusLogDir) + "/office", "media-empty-warning Tray 2 is empty\n");
    // What an upgrade could not remove of an earlier version's spool.
    ASSERT_EQ(mkdir(kSpoolAside, 0700), 0);
    ASSERT_EQ(mkdir((std::string(kSpoolAside) + "/spool.0").c_str(), 0700), 0);
    writeText(std::string(kSpoolAside) + "/spool.0/kept", "left by an upgrade\n");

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
    EXPECT_FALSE(exists(kSpoolRoot)) << "dpkg -P removes the spool";
    EXPECT_FALSE(exists(kSpoolAside)) << "dpkg -P removes what an upgrade left of the old spool";
    EXPECT_FALSE(exists(kStatusLogRoot)) << "dpkg -P removes the status logs";
    CommandResult status = runCommand({"dpkg-query", "-W", "-f=${db:Status-Status}", kPackageName});
    EXPECT_TRUE(status.status != 0 || status.out == "not-installed") << status.out;
    // The account stays, as Debian leaves system accounts: a file it still
    // owns somewhere keeps a known owner.
    EXPECT_NE(getpwnam(kAccount), nullptr);
}

TEST_F(package, ServiceUnitPassesSystemdAnalyzeVerify) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze (package systemd)";
    for (const char *unit : {kUnitFile, kAppUnitFile}) {
        CommandResult verified = runCommand({"systemd-analyze", "verify", unit});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        std::string name = std::string(unit).substr(std::string(unit).rfind('/') + 1);
        name = name.substr(0, name.find('.'));
        EXPECT_FALSE(contains(verified.out + verified.err, name)) << verified.out << verified.err;
    }
}

TEST_F(package, ModelIsListedAndAQueueMadeWithItPrintsThroughTheScheduler) {
    Scratch dir;
    EmulatedPrinter printer;
    ASSERT_TRUE(printer.start(dir));
    // The scheduler's own programs are the installed ones: no plug-in
    // directory or driver path is pointed anywhere.
    PrivateCups cups(dir.path);
    PrivateCupsOptions options;
    options.serverBin = kCupsServerBin;
    ASSERT_TRUE(cups.start(options)) << cups.errorLog();

    std::string model = listedModel(cups.run({"lpinfo", "-m"}).out);
    ASSERT_FALSE(model.empty()) << cups.run({"lpinfo", "-m"}).out;
    std::string ppd = installedPath(files, ".ppd");
    CommandResult tested = runCommand({"cupstestppd", ppd});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;

    CupsCommandResult added = cups.run({"lpadmin", "-p", "office", "-E", "-v", printer.uri, "-m", model});
    ASSERT_EQ(added.status, 0) << added.err;
    writeText(dir.file("job.ps"), kTestJob);
    CupsCommandResult sent = cups.run({"lp", "-d", "office", dir.file("job.ps")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("office"); }, 60000)) << cups.errorLog();
    EXPECT_EQ(cups.jobState(1), "completed") << cups.errorLog();
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return contains(readText(printer.record), "ENDJOB"); }))
        << readText(printer.record);
    std::string received = readText(printer.record);
    EXPECT_EQ(countRecords(received, "PAGE "), 2) << received;

    // The printer's status comes back through the installed bidihost: a raw
    // job larger than the device's buffer waits on a busy printer until the
    // backend has read the status the printer sent before it. The first job
    // may or may not have read the earlier status (it reads once a second
    // turns), so this one has status of its own.
    ASSERT_TRUE(printer.sendStatus("toner-low Toner is low\n"));
    ASSERT_TRUE(printer.holdData());
    writeText(dir.file("job.bin"), std::string(1 << 20, '\0'));
    sent = cups.run({"lp", "-d", "office", "-o", "raw", dir.file("job.bin")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil(
        [] { return readText("/var/log/duplink/printer/office") == "toner-low Toner is low\n"; }, 60000))
        << readText("/var/log/duplink/printer/office") << cups.errorLog();
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return contains(cups.run({"lpstat", "-l", "-p", "office"}).out, "Alerts: toner-low");
    })) << cups.run({"lpstat", "-l", "-p", "office"}).out
        << cups.errorLog();
    EXPECT_TRUE(contains(cups.errorLog(), "[Job 2] Toner is low")) << "the message as the job showed it";
    unlink(printer.hold.c_str());
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("office"); }, 60000)) << cups.errorLog();
    EXPECT_EQ(cups.jobState(2), "completed");
    cups.stop();
}

TEST_F(package, AJobFromACupsQueueGoesThroughQuaydAsItsAccountToThePrinter) {
    Scratch dir;
    EmulatedPrinter printer;
    ASSERT_TRUE(printer.start(dir));
    const std::string &device = printer.device;
    PrivateCups cups(dir.path);
    PrivateCupsOptions options;
    options.serverBin = kCupsServerBin;
    ASSERT_TRUE(cups.start(options)) << cups.errorLog();
    // quayd serves "net", the emulated printer's device; started as the
    // service unit starts it: its account, its groups, no capability, the
    // unit's PATH. Its output program outlives it, so it is ended with it,
    // by pid.
    writeText(kConfFile, "net " + device + " A4 the emulated printer\n");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ServiceCommand command = serviceCommand(readText(kUnitFile));
    const std::vector<pid_t> known = processChildren(getpid());
    Background quayd;
    ASSERT_TRUE(quayd.start(command.argv, command.env, dir.file("quayd.out")));
    EXPECT_TRUE(PrivateCups::pollUntil([] { return acceptsOn(22222) && acceptsOn(22223); }))
        << readText(dir.file("quayd.out"));
    EXPECT_EQ(processUid(quayd.pid()), static_cast<long>(getpwnam(kAccount)->pw_uid));

    // A raw CUPS queue on quayd, printing through CUPS's own ipp backend:
    // the document reaches the printer as it was sent.
    CupsCommandResult added =
        cups.run({"lpadmin", "-p", "tonet", "-E", "-v", "ipp://127.0.0.1:22222/printers/net", "-m", "raw"});
    ASSERT_EQ(added.status, 0) << added.err;
    writeText(dir.file("job.ps"), kTestJob);
    CupsCommandResult sent = cups.run({"lp", "-d", "tonet", dir.file("job.ps")});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(
        PrivateCups::pollUntil([&] { return readText(printer.record).size() >= strlen(kTestJob); }, 60000))
        << cups.errorLog() << readText(dir.file("quayd.out"));
    EXPECT_EQ(readText(printer.record), kTestJob);
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("tonet"); }));
    EXPECT_EQ(cups.jobState(1), "completed");
    // What quayd made in the spool is its account's.
    EXPECT_EQ(ownerOf(std::string(kSpoolRoot) + "/net").uid, getpwnam(kAccount)->pw_uid);

    EXPECT_EQ(quayd.stop(), 0);
    cups.stop();
    EXPECT_EQ(processTreeLeftBehind(known), std::vector<std::string>{}) << "left running";
}

// The printer application as its unit starts it (its account and groups, no
// capability, the directories systemd makes for it): an IPP Everywhere CUPS
// queue on it prints a PDF to the emulated printer; the purge then removes
// its spool and its state.
TEST_F(package, ThePrinterApplicationRunsAsItsAccountAndPrintsAnEverywhereQueue) {
    const passwd *account = getpwnam(kAppAccount);
    ASSERT_NE(account, nullptr) << "no account " << kAppAccount;
    uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    EXPECT_LT(uid, kFirstUserUid) << "a system account";
    bool member = false;
    for (char **name = getgrnam("lp")->gr_mem; *name != nullptr; ++name)
        member = member || strcmp(*name, kAppAccount) == 0;
    EXPECT_TRUE(member) << "not in group lp";
    EXPECT_EQ(ownerOf(kAppSpool).uid, uid);
    EXPECT_EQ(ownerOf(kAppSpool).mode, 0700u);

    std::string unit = readText(kAppUnitFile);
    EXPECT_EQ(unitSetting(unit, "User"), kAppAccount);
    EXPECT_EQ(unitSetting(unit, "SupplementaryGroups"), "lp");
    // What systemd makes before it starts the service: its runtime
    // directory (on a private /run here) and its state directory.
    ASSERT_EQ(mount("app-run", "/run", "tmpfs", 0, "mode=0755"), 0);
    for (const char *made : {kAppRuntimeDir, kAppStateDir}) {
        ASSERT_EQ(mkdir(made, 0755), 0) << made;
        ASSERT_EQ(chown(made, uid, gid), 0);
    }
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::string(kAppAccount),
                                     "--regid=" + std::string(kAppAccount),
                                     "--groups=lp",
                                     "--inh-caps=-all",
                                     "--bounding-set=-all",
                                     "--no-new-privs"};
    std::string exec = unitSetting(unit, "ExecStart");
    for (char &c : exec) c = c == ' ' ? '\n' : c;
    for (const std::string &word : lines(exec)) argv.push_back(word);
    Scratch dir;
    EmulatedPrinter printer;
    ASSERT_TRUE(printer.start(dir));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::vector<pid_t> known = processChildren(getpid());
    Background app;
    ASSERT_TRUE(app.start(argv, {unitSetting(unit, "Environment")}, dir.file("app.out")));
    ASSERT_TRUE(PrivateCups::pollUntil([] { return acceptsOn(kAppPort); })) << readText(dir.file("app.out"));
    EXPECT_EQ(processUid(app.pid()), static_cast<long>(uid));
    // The administrator reaches the service over loopback.
    std::string system = "ipp://localhost:" + std::to_string(kAppPort) + "/ipp/system";
    CommandResult added = runCommand({"/usr/sbin/zorvane-printer-app", "add", "-u", system, "-d", "office",
                                      "-m", "zorvane_demo", "-v", printer.uri});
    ASSERT_EQ(added.status, 0) << added.out << added.err << readText(dir.file("app.out"));

    PrivateCups cups(dir.path);
    PrivateCupsOptions options;
    options.serverBin = kCupsServerBin;
    ASSERT_TRUE(cups.start(options)) << cups.errorLog();
    CupsCommandResult queue =
        cups.run({"lpadmin", "-p", "ev", "-E", "-v",
                  "ipp://localhost:" + std::to_string(kAppPort) + "/ipp/print/office", "-m", "everywhere"});
    ASSERT_EQ(queue.status, 0) << queue.err;
    std::string pdf = dir.file("job.pdf");
    writeText(dir.file("job.ps"), kTestJob);
    ASSERT_EQ(runCommand({"ps2pdf", dir.file("job.ps"), pdf}).status, 0);
    CupsCommandResult sent = cups.run({"lp", "-d", "ev", pdf});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return contains(readText(printer.record), "ENDJOB"); }, 60000))
        << cups.errorLog() << readText(dir.file("app.out"));
    EXPECT_EQ(countRecords(readText(printer.record), "ENDPAGE"), 2);
    EXPECT_TRUE(exists(std::string(kAppStateDir) + "/zorvane-printer-app.state"));

    // The scheduler's ipp backend is done with the job before the service
    // stops, as a queue is when the administrator stops it.
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups.queueEmpty("ev"); }, 60000)) << cups.errorLog();
    cups.stop();
    EXPECT_EQ(app.stop(), 0) << readText(dir.file("app.out"));
    EXPECT_EQ(processTreeLeftBehind(known), std::vector<std::string>{}) << "left running";
    CommandResult purged = runCommand({"dpkg", "-P", kPackageName});
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    EXPECT_FALSE(exists(kAppSpool));
    EXPECT_FALSE(exists(kAppStateDir));
}

// An upgrade from the package whose quayd ran as root (spool directories
// everyone could write). Each case starts with that package installed, the
// administrator's quayd.conf edited, and a job that waits in its spool for
// the printer "net", a FIFO that nobody reads yet.
class packageUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(getenv("SUITE_PRIVATE_ROOT"), "1") << "runs only inside tests/private-root";
        std::string previous = newestDeb(buildDir() + "/package-previous");
        deb = newestDeb(buildDir() + "/package");
        if (previous.empty()) GTEST_SKIP() << "no previous package: test package_build_previous says why";
        ASSERT_FALSE(deb.empty()) << "test package_build makes it";
        std::map<std::string, bool> there;
        clearPackageFiles(previous, there);
        clearPackageFiles(deb, there);
        CommandResult installed = runCommand({"dpkg", "-i", previous});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        device = dir.file("printer");
        ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
        ASSERT_TRUE(makePrinterDevice(device));
        edited = "# the office's printer\nnet " + device + " A4 edited by the administrator\n";
        writeText(kConfFile, edited);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        known = processChildren(getpid());
        Background quayd;
        ASSERT_TRUE(
            quayd.start({"/usr/sbin/quayd"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir.file("old.out")));
        ASSERT_TRUE(PrivateCups::pollUntil([] { return acceptsOn(22222); }));
        writeText(dir.file("job.ps"), kTestJob);
        CommandResult sent = printToQuayd("net", dir.file("job.ps"));
        EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
        EXPECT_EQ(quayd.stop(), 0);
        ASSERT_EQ(lines(readText(printerSpool + "/quayd-job-list")).size(), 1u);
        ASSERT_EQ(ownerOf(printerSpool).mode, 0777u) << "the previous package's spool";
    }

    // The job list of "net" after the upgrade holds one line, and the new
    // quayd, as its account, delivers that job once the printer reads.
    void expectTheJobPrintsOnce() {
        ASSERT_EQ(lines(readText(printerSpool + "/quayd-job-list")).size(), 1u) << "listed once";
        ServiceCommand command = serviceCommand(readText(kUnitFile));
        Background quayd;
        ASSERT_TRUE(quayd.start(command.argv, command.env, dir.file("new.out")));
        EXPECT_EQ(readFifo(device, strlen(kTestJob)), kTestJob) << readText(dir.file("new.out"));
        EXPECT_TRUE(
            PrivateCups::pollUntil([&] { return readText(printerSpool + "/quayd-job-list").empty(); }));
        EXPECT_EQ(quayd.stop(), 0);
        EXPECT_EQ(processTreeLeftBehind(known), std::vector<std::string>{}) << "left running";
    }

    Scratch dir;
    std::string deb, device, edited;
    const std::string printerSpool = std::string(kSpoolRoot) + "/net";
    std::vector<pid_t> known;
};

TEST_F(packageUpgrade, KeepsAWaitingJobAndTheEditedConfiguration) {
    // What others could leave in that spool, for the migration to trip on:
    // an unprivileged account's symbolic link to a file of root's, and a
    // second name of that file (where hard links to others' files are
    // allowed).
    std::string victim = "/var/spool/victim";
    writeText(victim, "root's own\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    CommandResult planted = runCommand({"setpriv", "--reuid=64000", "--regid=64000", "--clear-groups", "ln",
                                        "-s", victim, printerSpool + "/evil"});
    ASSERT_EQ(planted.status, 0) << planted.err;
    ASSERT_EQ(link(victim.c_str(), (printerSpool + "/evil-name").c_str()), 0);

    CommandResult upgraded = upgradeKeepingConfiguration(deb);
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(readText(kConfFile), edited);
    FileOwner untouched = ownerOf(victim);
    EXPECT_EQ(untouched.uid, 0u) << "the migration changed root's file through a link";
    EXPECT_EQ(untouched.gid, 0u) << "the migration changed root's file through a link";
    EXPECT_EQ(untouched.mode, 0600u);
    // The spool is the account's now, and nobody else's to touch.
    const passwd *account = getpwnam(kAccount);
    ASSERT_NE(account, nullptr);
    std::vector<std::string> waiting = lines(readText(printerSpool + "/quayd-job-list"));
    ASSERT_EQ(waiting.size(), 1u);
    for (const auto &[path, mode] :
         std::vector<std::pair<std::string, unsigned>>{{kSpoolRoot, 0700},
                                                       {printerSpool, 0700},
                                                       {printerSpool + "/quayd-job-list", 0600},
                                                       {waiting[0], 0600}}) {
        FileOwner owner = ownerOf(path);
        EXPECT_EQ(owner.uid, account->pw_uid) << path;
        EXPECT_EQ(owner.gid, account->pw_gid) << path;
        EXPECT_EQ(owner.mode, mode) << path;
    }
    EXPECT_FALSE(exists(printerSpool + "/evil")) << "left out of the new spool";
    EXPECT_FALSE(exists(printerSpool + "/evil-name")) << "left out of the new spool";
    expectTheJobPrintsOnce();
}

// Every entry below root (lstat, links not followed): its path relative
// to root, with its owner and mode.
std::map<std::string, FileOwner> treeOwners(const std::string &root) {
    // nftw's callback takes no context: the walk fills these.
    static std::map<std::string, FileOwner> found;
    static std::size_t baseSize;
    found.clear();
    baseSize = root.size();
    nftw(
        root.c_str(),
        [](const char *name, const struct stat *st, int, FTW *) {
            found[std::string(name).substr(baseSize)] = {st->st_uid, st->st_gid,
                                                         static_cast<unsigned>(st->st_mode & 07777)};
            return 0;
        },
        16, FTW_PHYS);
    return found;
}

// The one line of text that holds part, or "" (and "two lines" when more do).
std::string lineWith(const std::string &text, const std::string &part) {
    std::string found;
    for (const std::string &line : lines(text)) {
        if (!contains(line, part)) continue;
        if (!found.empty()) return "two lines";
        found = line;
    }
    return found;
}

// An unprivileged account that planted links, FIFOs and a chain of
// directories deeper than PATH_MAX in the old spool, and that swaps
// directories for links to a stand-in root while the upgrade walks them
// (inotify), changes no owner or mode outside the spool and gets nothing
// into the new spool; the package ends configured, what was left out is
// named in one log line, and the waiting job still prints once.
TEST_F(packageUpgrade, AnAccountRacingTheMigrationGainsNothing) {
    // The spool root as the earlier quayd made it where no package had
    // (everyone could write it), and a second printer directory as it made
    // them, with a job.
    ASSERT_EQ(chmod(kSpoolRoot, 0777), 0);
    std::string secondSpool = std::string(kSpoolRoot) + "/net2";
    ASSERT_EQ(mkdir(secondSpool.c_str(), 0777), 0);
    ASSERT_EQ(chmod(secondSpool.c_str(), 0777), 0);
    writeText(secondSpool + "/Zz99Yy", kTestJob);
    writeText(secondSpool + "/quayd-job-list", secondSpool + "/Zz99Yy\n");
    // The stand-in root the links point into: root's, as / and /etc are.
    std::string standin = "/var/spool/standin-root";
    ASSERT_EQ(mkdir(standin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((standin + "/etc").c_str(), 0755), 0);
    writeText(standin + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    ASSERT_EQ(chmod((standin + "/etc/passwd").c_str(), 0644), 0);
    std::map<std::string, FileOwner> before = treeOwners(standin);
    FileOwner spoolParent = ownerOf("/var/spool");

    // The racer, as an account of its own, from a place that account can enter.
    std::string racer = sandboxSharedProgram(kSpoolRacer);
    ASSERT_FALSE(racer.empty());
    Background race;
    ASSERT_TRUE(race.start(
        {"setpriv", "--reuid=64000", "--regid=64000", "--clear-groups", racer, kSpoolRoot, standin, "2100"},
        {}, dir.file("racer.out")));
    ASSERT_TRUE(PrivateCups::pollUntil([&] {
        std::string said = readText(dir.file("racer.out"));
        return contains(said, "ready") || contains(said, "failed");
    }));
    ASSERT_TRUE(contains(readText(dir.file("racer.out")), "ready")) << readText(dir.file("racer.out"));

    CommandResult upgraded = upgradeKeepingConfiguration(deb);
    race.stop();
    std::string raced = readText(dir.file("racer.out"));
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err << raced;
    CommandResult status = runCommand({"dpkg-query", "-W", "-f=${Status}", kPackageName});
    EXPECT_EQ(status.out, "install ok installed");
    EXPECT_EQ(readText(kConfFile), edited);

    // Nothing outside the spool changed owner or mode.
    std::map<std::string, FileOwner> after = treeOwners(standin);
    ASSERT_EQ(after.size(), before.size()) << raced;
    for (const auto &[path, owner] : before) {
        EXPECT_EQ(after[path].uid, owner.uid) << standin << path << "\n" << raced;
        EXPECT_EQ(after[path].gid, owner.gid) << standin << path;
        EXPECT_EQ(after[path].mode, owner.mode) << standin << path;
    }
    FileOwner parentAfter = ownerOf("/var/spool");
    EXPECT_EQ(parentAfter.uid, spoolParent.uid);
    EXPECT_EQ(parentAfter.mode, spoolParent.mode);

    // The new spool: the account's, private, and nothing in it but the
    // waiting job of net with its list and lock.
    const passwd *account = getpwnam(kAccount);
    ASSERT_NE(account, nullptr);
    std::map<std::string, FileOwner> spool = treeOwners(kSpoolRoot);
    std::vector<std::string> names;
    for (const auto &[path, owner] : spool) {
        struct stat st;
        names.push_back(path);
        EXPECT_EQ(owner.uid, account->pw_uid) << path;
        EXPECT_EQ(owner.gid, account->pw_gid) << path;
        EXPECT_TRUE(lstat((kSpoolRoot + path).c_str(), &st) == 0 &&
                    (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            << path;
        EXPECT_EQ(owner.mode, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
    }
    std::vector<std::string> waiting = lines(readText(printerSpool + "/quayd-job-list"));
    ASSERT_EQ(waiting.size(), 1u);
    std::string document = waiting[0].substr(strlen(kSpoolRoot));
    std::vector<std::string> expected = {"", "/net", document, "/net/quayd-job-list",
                                         "/net/quayd-job-list.lock"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << upgraded.err << raced;
    EXPECT_FALSE(exists(kSpoolAside)) << "the old spool is removed";

    // What was left out, named in one line.
    std::string named = lineWith(upgraded.err, "left out of the new spool:");
    for (const char *entry : {"\"etcprinter\" (a symbolic link)", "\"evil\" (a directory of uid 64000)",
                              "\"net/quayd-job-list.lock\" (a symbolic link)", "\"net/fifo\" (a FIFO)",
                              "\"net2/quayd-job-list\" (a symbolic link)", "\"net2/Zz99Yy\" (not listed)"}) {
        EXPECT_TRUE(contains(named, entry)) << entry << " in: " << upgraded.err;
    }
    expectTheJobPrintsOnce();
}

}  // namespace
