// The installed package under a live service manager, as an administrator
// runs it: a minimal Debian system with the package installed by apt
// (package_live_install_test), booted with systemd-nspawn for each case.
// quayd is started, reloaded, stopped and killed with systemctl; its jobs
// come from lp through a CUPS queue of the model and from a network client,
// and reach emulated printers outside the system: the printer emulator's
// terminal, bound into it as a device, and FIFOs in a bound directory, read
// (or, for a stuck printer, left unread) by the test. The system shares
// the sandbox's loopback, so the test is quayd's network client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/loopback.h"
#include "tests/common/privateCups.h"
#include "tests/package/liveSystem.h"
#include "tests/package/packageHarness.h"

namespace {

constexpr const char *kConfFile = "/etc/quayd.conf";
constexpr const char *kAccount = "quayd";
constexpr int kPrintPort = 22222;
constexpr int kStatusPort = 22223;
// Where the printers' FIFOs lie inside the system, and the emulated
// printer's terminal.
constexpr const char *kPrinterDir = "/srv/printers";
constexpr const char *kPrinterDevice = "/dev/usb/lp0";
// systemctl stop must be prompt even with a printer that stopped reading.
constexpr double kPromptStopSeconds = 5.0;
// What a FIFO holds before its writer blocks (Linux's default pipe size).
constexpr int kPipeBytes = 65536;
// The printer application's account and port.
constexpr const char *kAppAccount = "zorvane-app";
constexpr int kAppPort = 8632;
// The manager's own default limit: five starts within ten seconds.
constexpr int kDefaultStartBurst = 5;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One journal entry of the unit: its priority and its text.
struct JournalEntry {
    int priority;
    std::string message;
};

// The string value of a field in one line of journalctl -o json, or "".
std::string jsonField(const std::string &line, const std::string &name) {
    std::string key = "\"" + name + "\":\"";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    std::string value;
    for (at += key.size(); at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        value += line[at];
    }
    return value;
}

class liveService : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = liveRootMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!isDirectory(liveLayers().installed)) {
            GTEST_SKIP() << "no installed layer at " << liveLayers().installed
                         << " (test liveInstall.* makes it; see why it did not)";
        }
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        printers = dir.file("printers");
        ASSERT_EQ(mkdir(printers.c_str(), 0755), 0);
    }

    // Boots the system with the package installed and the printers'
    // directory bound in, and more binds as given; false (the test is
    // skipped, with the reason) where it cannot boot.
    bool boot(std::vector<std::string> binds = {}) {
        binds.push_back(printers + ":" + kPrinterDir);
        std::string why = system.boot({liveLayers().root, liveLayers().installed}, binds);
        if (why.empty()) return true;
        [&] { GTEST_SKIP() << why; }();
        return false;
    }

    // A printer of quayd: a FIFO inside the system at kPrinterDir/name, as
    // a printer device is owned (root:lp 0660); its path outside.
    std::string fifoPrinter(const std::string &name) {
        std::string path = printers + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        EXPECT_TRUE(makePrinterDevice(path)) << path;
        return path;
    }
    static std::string confLine(const std::string &name) {
        return name + " " + kPrinterDir + "/" + name + " A4 emulated printer " + name + "\n";
    }

    std::string unit(const std::string &property) {
        std::string value = system.run({"systemctl", "show", "-p", property, "--value", "quayd"}).out;
        return value.substr(0, value.find('\n'));
    }
    bool listening() { return acceptsOn(kPrintPort) && acceptsOn(kStatusPort); }
    // Writes quayd.conf and starts the service; true once both ports
    // accept connections.
    bool start(const std::string &conf) {
        writeText(system.path(kConfFile), conf);
        CommandResult started = system.run({"systemctl", "start", "quayd"});
        EXPECT_EQ(started.status, 0) << started.out << started.err;
        return PrivateCups::pollUntil([&] { return listening(); }, 60000);
    }
    // The service's log: every journal entry of the unit in this boot.
    std::vector<JournalEntry> journal() {
        std::vector<JournalEntry> entries;
        for (const std::string &line :
             lines(system.run({"journalctl", "-b", "-u", "quayd", "-o", "json", "--no-pager"}).out)) {
            entries.push_back({atoi(jsonField(line, "PRIORITY").c_str()), jsonField(line, "MESSAGE")});
        }
        return entries;
    }
    std::string journalText() {
        std::string text;
        for (const JournalEntry &entry : journal()) {
            text += "<" + std::to_string(entry.priority) + ">" + entry.message + "\n";
        }
        return text;
    }
    // Whether the unit logged a line at priority holding all of parts.
    bool logged(int priority, const std::vector<std::string> &parts) {
        for (const JournalEntry &entry : journal()) {
            bool all = entry.priority == priority;
            for (const std::string &part : parts) all = all && contains(entry.message, part);
            if (all) return true;
        }
        return false;
    }
    // The quayd-output processes running in the system, by printer name.
    std::vector<std::string> outputPrograms() {
        std::vector<std::string> names;
        for (const std::string &line : lines(system.run({"ps", "-eo", "args="}).out)) {
            if (line.compare(0, 13, "quayd-output ") == 0) names.push_back(line.substr(13));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string psFor(const std::string &pid) {
        return system.run({"ps", "-o", "pid=,user=,args=", "-p", pid}).out;
    }

    Scratch dir;
    std::string printers;
    LiveSystem system;
};

TEST_F(liveService, JobsFromLpAndFromTheNetworkReachTheEmulatedPrinters) {
    EmulatedPrinter printer;
    ASSERT_TRUE(printer.start(dir));
    if (!boot({printer.device + ":" + kPrinterDevice})) return;
    std::string net = fifoPrinter("net");
    ASSERT_TRUE(start(confLine("net"))) << journalText();
    EXPECT_EQ(unit("ActiveState"), "active");

    // The model's queue on the emulated printer, made as the administrator
    // makes it; a PostScript job from lp goes through the model's filter
    // and the installed backend.
    std::string model = listedModel(system.run({"lpinfo", "-m"}).out);
    ASSERT_FALSE(model.empty()) << system.run({"lpinfo", "-m"}).out;
    CommandResult added = system.run(
        {"lpadmin", "-p", "office", "-E", "-v", std::string("echousb:") + kPrinterDevice, "-m", model});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    writeText(system.path("/root/job.ps"), kTestJob);
    CommandResult sent = system.run({"lp", "-d", "office", "/root/job.ps"});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;

    // A network client's job through quayd, meanwhile.
    writeText(dir.file("job.ps"), kTestJob);
    CommandResult printed = printToQuayd("net", dir.file("job.ps"));
    EXPECT_EQ(printed.status, 0) << printed.out << printed.err;
    EXPECT_EQ(readFifo(net, strlen(kTestJob)), kTestJob) << journalText();

    EXPECT_TRUE(PrivateCups::pollUntil([&] { return contains(readText(printer.record), "ENDJOB"); }, 120000))
        << readText(printer.record) << system.run({"lpstat", "-l", "-o", "-p", "office"}).out
        << readText(system.path("/var/log/cups/error_log"));
    EXPECT_EQ(countRecords(readText(printer.record), "PAGE "), 2) << readText(printer.record);
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return system.run({"lpstat", "-o", "office"}).out.empty();
    })) << system.run({"lpstat", "-o", "office"}).out;
}

TEST_F(liveService, ReloadWithAGoodFileAddsAPrinter) {
    if (!boot()) return;
    std::string net = fifoPrinter("net"), second = fifoPrinter("second");
    ASSERT_TRUE(start(confLine("net"))) << journalText();
    ASSERT_TRUE(PrivateCups::pollUntil([&] { return outputPrograms() == std::vector<std::string>{"net"}; }))
        << system.run({"ps", "-eo", "args="}).out;
    std::string mainPid = unit("MainPID");

    writeText(system.path(kConfFile), confLine("net") + confLine("second"));
    CommandResult reloaded = system.run({"systemctl", "reload", "quayd"});
    EXPECT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return outputPrograms() == std::vector<std::string>{"net", "second"};
    })) << system.run({"ps", "-eo", "args="}).out
        << journalText();
    EXPECT_EQ(unit("MainPID"), mainPid) << "a reload keeps the daemon";
    // The added printer prints.
    writeText(dir.file("job.ps"), kTestJob);
    CommandResult printed = printToQuayd("second", dir.file("job.ps"));
    EXPECT_EQ(printed.status, 0) << printed.out << printed.err;
    EXPECT_EQ(readFifo(second, strlen(kTestJob)), kTestJob) << journalText();
}

TEST_F(liveService, ReloadWithABadFileFailsAndKeepsTheRunningPrinters) {
    if (!boot()) return;
    fifoPrinter("net");
    fifoPrinter("second");
    ASSERT_TRUE(start(confLine("net") + confLine("second"))) << journalText();
    ASSERT_TRUE(PrivateCups::pollUntil([&] {
        return outputPrograms() == std::vector<std::string>{"net", "second"};
    }));
    std::string mainPid = unit("MainPID");

    // An empty line at line 2 would end the list there and drop "second".
    writeText(system.path(kConfFile), confLine("net") + "\n" + confLine("second"));
    CommandResult reloaded = system.run({"systemctl", "reload", "quayd"});
    EXPECT_NE(reloaded.status, 0) << "systemctl reload reported a bad file as loaded";
    EXPECT_TRUE(contains(journalText(), "line 2")) << journalText();
    EXPECT_EQ(unit("ActiveState"), "active");
    EXPECT_EQ(unit("MainPID"), mainPid);
    EXPECT_EQ(outputPrograms(), (std::vector<std::string>{"net", "second"}));
    EXPECT_TRUE(listening());
}

TEST_F(liveService, JournalHoldsTheLogLinesWithTheirPriorities) {
    if (!boot()) return;
    std::string net = fifoPrinter("net");
    // "gone" names a device that is not there.
    ASSERT_TRUE(start(confLine("net") + confLine("gone"))) << journalText();
    writeText(dir.file("job.ps"), kTestJob);
    EXPECT_EQ(printToQuayd("net", dir.file("job.ps")).status, 0);
    EXPECT_EQ(readFifo(net, strlen(kTestJob)), kTestJob);
    EXPECT_NE(printToQuayd("nowhere", dir.file("job.ps")).status, 0);
    EXPECT_EQ(printToQuayd("gone", dir.file("job.ps")).status, 0);

    // Stored, delivered: information; refused: a warning; a device that
    // cannot be opened: an error.
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return logged(LOG_INFO, {"quayd-spool: ", "net", "Print-Job", "status 0x0000"}) &&
               logged(LOG_INFO, {"quayd-output: net: delivered"}) &&
               logged(LOG_WARNING, {"quayd-spool: ", "nowhere", "Print-Job", "status 0x04"}) &&
               logged(LOG_ERR, {"quayd-output: gone: cannot open"});
    })) << journalText();
}

TEST_F(liveService, JournalHasAStartAndAStopLine) {
    if (!boot()) return;
    fifoPrinter("net");
    ASSERT_TRUE(start(confLine("net"))) << journalText();
    // The start line names the ports and the printers.
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return logged(LOG_INFO, {"quayd: ", std::to_string(kPrintPort), std::to_string(kStatusPort), "net"});
    })) << journalText();
    size_t before = journal().size();
    EXPECT_EQ(system.run({"systemctl", "stop", "quayd"}).status, 0);
    std::vector<JournalEntry> after = journal();
    bool stopLine = false;
    for (size_t i = before; i < after.size(); ++i) {
        stopLine =
            stopLine || (after[i].priority == LOG_INFO && after[i].message.compare(0, 7, "quayd: ") == 0);
    }
    EXPECT_TRUE(stopLine) << journalText();
}

TEST_F(liveService, StopWithAStuckPrinterIsPrompt) {
    if (!boot()) return;
    std::string net = fifoPrinter("net");
    ASSERT_TRUE(start(confLine("net"))) << journalText();
    // The printer is there but stopped reading: once the FIFO's buffer is
    // full, quayd-output blocks in its write.
    int reader = open(net.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    writeText(dir.file("big.bin"), std::string(1 << 20, 'x'));
    EXPECT_EQ(printToQuayd("net", dir.file("big.bin")).status, 0);
    int pending = 0;
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return ioctl(reader, FIONREAD, &pending) == 0 && pending >= kPipeBytes;
    })) << pending
        << " bytes written\n"
        << journalText();

    double began = now();
    CommandResult stopped = system.run({"systemctl", "stop", "quayd"});
    double took = now() - began;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_LT(took, kPromptStopSeconds) << journalText();
    EXPECT_EQ(unit("Result"), "success");
    EXPECT_EQ(unit("ActiveState"), "inactive");
    // The job that was cut off waits for the next start.
    EXPECT_FALSE(readText(system.path("/var/spool/quayd/net/quayd-job-list")).empty());
    close(reader);
}

TEST_F(liveService, AKilledMainProcessIsStartedAgain) {
    if (!boot()) return;
    fifoPrinter("net");
    ASSERT_TRUE(start(confLine("net"))) << journalText();
    std::string killed = unit("MainPID");
    ASSERT_NE(killed, "0");
    EXPECT_EQ(system.run({"kill", "-KILL", killed}).status, 0);
    EXPECT_TRUE(PrivateCups::pollUntil(
        [&] {
            std::string pid = unit("MainPID");
            return pid != killed && pid != "0" && unit("ActiveState") == "active" && listening();
        },
        60000))
        << journalText();
    EXPECT_EQ(unit("NRestarts"), "1");
}

TEST_F(liveService, APortThatIsTakenIsTriedUntilItIsFree) {
    if (!boot()) return;
    fifoPrinter("net");
    writeText(system.path(kConfFile), confLine("net"));
    // Another program holds the print port (the system shares this
    // loopback).
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPrintPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    EXPECT_EQ(system.run({"systemctl", "start", "quayd"}).status, 0);
    // More tries than the manager's default limit allows, and still trying.
    EXPECT_TRUE(
        PrivateCups::pollUntil([&] { return atoi(unit("NRestarts").c_str()) > kDefaultStartBurst; }, 60000))
        << unit("NRestarts") << " " << unit("ActiveState") << "\n"
        << journalText();
    EXPECT_NE(unit("ActiveState"), "failed");
    EXPECT_TRUE(logged(LOG_ERR, {"quayd: cannot listen on port 22222"})) << journalText();

    close(holder);
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return unit("ActiveState") == "active" && listening(); }, 60000))
        << journalText();
}

TEST_F(liveService, RunsAsItsAccountWithoutCapabilitiesOnAReadOnlySystem) {
    if (!boot()) return;
    fifoPrinter("net");
    ASSERT_TRUE(start(confLine("net"))) << journalText();
    ASSERT_TRUE(PrivateCups::pollUntil([&] { return outputPrograms() == std::vector<std::string>{"net"}; }));
    std::string mainPid = unit("MainPID");
    std::string outputPid = system.run({"pgrep", "-x", "quayd-output"}).out;
    outputPid = outputPid.substr(0, outputPid.find('\n'));
    ASSERT_FALSE(outputPid.empty());
    for (const std::string &pid : {mainPid, outputPid}) {
        std::string status = system.run({"cat", "/proc/" + pid + "/status"}).out;
        std::string uid = system.run({"id", "-u", kAccount}).out;
        uid = uid.substr(0, uid.find('\n'));
        EXPECT_TRUE(contains(status, "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"))
            << psFor(pid) << status;
        for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
            EXPECT_TRUE(contains(status, std::string("\n") + set + ":\t0000000000000000\n"))
                << set << " of " << psFor(pid) << status;
        }
        EXPECT_TRUE(contains(status, "\nNoNewPrivs:\t1\n")) << psFor(pid) << status;
        // "/" as it sees it is read-only; only the spool root is writable.
        CommandResult root = system.run({"findmnt", "--task", pid, "-n", "-o", "OPTIONS", "/"});
        EXPECT_EQ(root.out.compare(0, 3, "ro,"), 0) << root.out << root.err;
        CommandResult spool =
            system.run({"findmnt", "--task", pid, "-n", "-o", "OPTIONS", "/var/spool/quayd"});
        EXPECT_EQ(spool.out.compare(0, 3, "rw,"), 0) << spool.out << spool.err;
    }
    // Its view of the system is read-only even for root.
    CommandResult wrote =
        system.run({"nsenter", "--target", mainPid, "--mount", "--", "touch", "/etc/quayd-was-here"});
    EXPECT_NE(wrote.status, 0);
    EXPECT_TRUE(contains(wrote.err, "Read-only file system")) << wrote.err;
}

// The printer application as its unit runs it under the service manager:
// as its account without capabilities, logging to the journal, serving a
// printer added over loopback, and keeping it across a restart. The
// emulated printer is a terminal, not a USB device: a drop-in lets the
// unit's device policy take it, as an administrator would for such a device.
TEST_F(liveService, PrinterApplicationRunsAsItsAccountAndKeepsItsPrinter) {
    EmulatedPrinter printer;
    ASSERT_TRUE(printer.start(dir));
    if (!boot({printer.device + ":" + kPrinterDevice})) return;
    const std::string dropIn = "/etc/systemd/system/zorvane-printer-app.service.d";
    ASSERT_EQ(system.run({"mkdir", "-p", dropIn}).status, 0);
    writeText(system.path(dropIn + "/terminal.conf"), "[Service]\nDeviceAllow=char-pts rw\n");
    ASSERT_EQ(system.run({"systemctl", "daemon-reload"}).status, 0);
    auto appJournal = [&] {
        return system.run({"journalctl", "-b", "-u", "zorvane-printer-app", "--no-pager"}).out;
    };
    CommandResult started = system.run({"systemctl", "start", "zorvane-printer-app"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    ASSERT_TRUE(PrivateCups::pollUntil([] { return acceptsOn(kAppPort); }, 60000)) << appJournal();

    std::string pid =
        system.run({"systemctl", "show", "-p", "MainPID", "--value", "zorvane-printer-app"}).out;
    pid = pid.substr(0, pid.find('\n'));
    std::string status = system.run({"cat", "/proc/" + pid + "/status"}).out;
    std::string uid = system.run({"id", "-u", kAppAccount}).out;
    uid = uid.substr(0, uid.find('\n'));
    EXPECT_TRUE(contains(status, "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n")) << status;
    EXPECT_TRUE(contains(status, "\nCapEff:\t0000000000000000\n")) << status;

    const std::string system_uri = "ipp://localhost:" + std::to_string(kAppPort) + "/ipp/system";
    CommandResult added = system.run({"zorvane-printer-app", "add", "-u", system_uri, "-d", "office", "-m",
                                      "zorvane_demo", "-v", std::string("echousb:") + kPrinterDevice});
    ASSERT_EQ(added.status, 0) << added.out << added.err << appJournal();
    writeText(dir.file("job.ps"), kTestJob);
    const std::string queue = "ipp://localhost:" + std::to_string(kAppPort) + "/ipp/print/office";
    CommandResult printed = runCommand({"ipptool", "-t", "-f", dir.file("job.ps"), "-d",
                                        "filetype=application/postscript", queue, "print-job.test"});
    EXPECT_EQ(printed.status, 0) << printed.out << printed.err;
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return contains(readText(printer.record), "ENDJOB"); }, 120000))
        << appJournal();
    EXPECT_EQ(countRecords(readText(printer.record), "PAGE "), 2) << readText(printer.record);
    // Its log is in the journal.
    EXPECT_TRUE(contains(appJournal(), "Starting system")) << appJournal();

    // A restart keeps the printer (its state file).
    CommandResult restarted = system.run({"systemctl", "restart", "zorvane-printer-app"});
    ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.err;
    ASSERT_TRUE(PrivateCups::pollUntil([] { return acceptsOn(kAppPort); }, 60000)) << appJournal();
    CommandResult kept = runCommand({"ipptool", "-tv", queue, "get-printer-attributes.test"});
    EXPECT_EQ(kept.status, 0) << kept.out << appJournal();
    EXPECT_TRUE(contains(kept.out, "printer-name (nameWithoutLanguage) = office")) << kept.out;
    CommandResult stopped = system.run({"systemctl", "stop", "zorvane-printer-app"});
    EXPECT_EQ(stopped.status, 0);
}

}  // namespace
