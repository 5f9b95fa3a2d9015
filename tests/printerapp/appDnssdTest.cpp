// zorvane-printer-app with avahi running: a private system bus and
// avahi-daemon in the test's own network namespace, publishing on a veth
// pair (avahi leaves the loopback alone). A server that listens on every
// address is found by avahi-browse, as a driverless client finds it, as an
// IPP Everywhere printer that answers where it is announced, gone when the
// server stops and back when it starts again; one on loopback alone, which
// no client elsewhere could reach, announces nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/printerapp/appHarness.h"

namespace {

// Where libdbus (avahi-daemon, avahi-client in the server and in
// avahi-browse) finds the system bus; /run is the fixture's private one.
constexpr char kBusDir[] = "/run/dbus";
constexpr char kBusAddress[] = "unix:path=/run/dbus/system_bus_socket";
// The veth pair avahi publishes on, with an address of the documentation
// range (in the test's own network namespace).
constexpr char kLink[] = "zdnssd0";
constexpr char kPeerLink[] = "zdnssd1";
constexpr char kLinkAddress[] = "192.0.2.1/24";
constexpr char kHostName[] = "zorvane-dnssd-test";

// A system bus that lets root own and call any name (only root runs here).
constexpr char kBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>system</type>\n"
    "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"root\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

std::string avahiConfig() {
    return std::string("[server]\nhost-name=") + kHostName +
           "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + kLink +
           "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

// The full path of program in PATH or the system directories; "" when it
// is not installed.
std::string programPath(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// One resolved service of avahi-browse -p: "=;iface;proto;name;type;domain;
// host;address;port;txt..." with each TXT record quoted.
struct Service {
    std::string name, type, host, address;
    int port = 0;
    std::vector<std::string> txt;
};

std::vector<Service> parseBrowse(const std::string &out) {
    std::vector<Service> found;
    for (const std::string &line : splitLines(out)) {
        if (line.compare(0, 2, "=;") != 0) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        for (int i = 0; i < 9; i++) {
            size_t end = line.find(';', start);
            fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? line.size() : end + 1;
        }
        Service service;
        service.name = fields[3];
        service.type = fields[4];
        service.host = fields[6];
        service.address = fields[7];
        service.port = atoi(fields[8].c_str());
        std::string rest = line.substr(start);
        for (size_t open = rest.find('"'); open != std::string::npos; open = rest.find('"', open)) {
            size_t close = rest.find('"', open + 1);
            if (close == std::string::npos) break;
            service.txt.push_back(rest.substr(open + 1, close - open - 1));
            open = close + 1;
        }
        found.push_back(service);
    }
    return found;
}

// The value of TXT key (key=value), and whether it is there.
bool txtValue(const Service &service, const std::string &key, std::string *value) {
    for (const std::string &record : service.txt) {
        if (record.compare(0, key.size() + 1, key + "=") == 0) {
            *value = record.substr(key.size() + 1);
            return true;
        }
    }
    return false;
}

class printerAppDnssd : public ::testing::Test {
protected:
    void SetUp() override {
        if (kSuiteEmulated) GTEST_SKIP() << kEmulatedAvahiClient;
        busDaemon = programPath("dbus-daemon");
        avahiDaemon = programPath("avahi-daemon");
        browser = programPath("avahi-browse");
        ip = programPath("ip");
        ASSERT_FALSE(busDaemon.empty()) << "dbus-daemon is missing: run tools/install-deps";
        ASSERT_FALSE(avahiDaemon.empty()) << "avahi-daemon is missing: run tools/install-deps";
        ASSERT_FALSE(browser.empty()) << "avahi-browse is missing: run tools/install-deps";
        ASSERT_FALSE(ip.empty()) << "ip is missing: run tools/install-deps";
        // Every program below finds this bus, whatever the caller's
        // environment named.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", kBusAddress, 1);
        // The private /run the bus's socket goes in.
        ASSERT_TRUE(app.startPrinter(dir));
        for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
                 {ip, "link", "add", kLink, "type", "veth", "peer", "name", kPeerLink},
                 {ip, "link", "set", kLink, "multicast", "on", "up"},
                 {ip, "link", "set", kPeerLink, "up"},
                 {ip, "address", "add", kLinkAddress, "dev", kLink}}) {
            CommandResult done = runCommand(step);
            ASSERT_EQ(done.status, 0) << step[1] << " " << step[2] << ": " << done.err;
        }
        ASSERT_EQ(mkdir(kBusDir, 0755), 0);
        std::string busConfig = dir.file("bus.conf"), avahiConf = dir.file("avahi-daemon.conf");
        writeFile(busConfig, kBusConfig);
        writeFile(avahiConf, avahiConfig());
        ASSERT_TRUE(
            bus.start({busDaemon, "--config-file=" + busConfig, "--nofork", "--nopidfile"}, {}, {}, -1));
        ASSERT_TRUE(waitUntil([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }))
            << bus.errText();
        ASSERT_TRUE(avahi.start({avahiDaemon, "-f", avahiConf, "--no-drop-root", "--no-chroot",
                                 "--no-rlimits", "--no-proc-title"},
                                {}, {}, -1));
        // Up, on the bus, with its address on the link.
        ASSERT_TRUE(waitUntil([&] {
            return avahi.errText().find("Server startup complete") != std::string::npos;
        })) << avahi.errText()
            << bus.errText();
    }

    void TearDown() override {
        // The server goes first, while the daemons it talks to still run.
        if (app.server != nullptr && app.server->pid() > 0) app.stopServer();
        for (ChildProcess *daemon : {&marker, &avahi, &bus}) {
            if (daemon->pid() > 0) {
                daemon->signal(SIGTERM);
                daemon->wait();
            }
        }
    }

    // The resolved services of type (or subtype) that avahi-browse lists now.
    std::vector<Service> browse(const std::string &type) {
        CommandResult listed = runCommand(
            {browser, "--resolve", "--terminate", "--parsable", "--no-db-lookup", type}, {}, kWaitMs);
        lastBrowse = listed.out + listed.err;
        return parseBrowse(listed.out);
    }
    // The queue's service of type, as a client on the link resolves it;
    // waits up to timeoutMs for it. Empty name when it is not there.
    Service waitForQueue(const std::string &type, int timeoutMs = 30000) {
        Service queue;
        waitUntil(
            [&] {
                for (const Service &service : browse(type)) {
                    if (service.name == kQueue) {
                        queue = service;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return queue;
    }

    // Waits until avahi no longer lists a service named name of _ipp._tcp.
    bool waitUntilGone(const std::string &name) {
        return waitUntil(
            [&] {
                for (const Service &service : browse("_ipp._tcp"))
                    if (service.name == name) return false;
                return true;
            },
            30000);
    }

    std::string busDaemon, avahiDaemon, browser, ip, lastBrowse;
    ScratchDir dir;
    AppFixture app;
    ChildProcess bus, avahi, marker;
};

// Listening on every address, where the announcement sends clients.
const std::vector<std::string> kEveryAddress = {"-o", "listen-hostname=*"};

// The server's log lines that tell of a failed announcement.
std::vector<std::string> dnssdErrors(const std::string &log) {
    std::vector<std::string> errors;
    for (const std::string &line : splitLines(log)) {
        bool failed = line.compare(0, 2, "E ") == 0 || line.compare(0, 2, "F ") == 0;
        bool dnssd = line.find("DNS-SD") != std::string::npos || line.find("Avahi") != std::string::npos ||
                     line.find("register") != std::string::npos;
        if (failed && dnssd) errors.push_back(line);
    }
    return errors;
}

// What a driverless client (CUPS's, a phone) reads from the announcement
// before it sends a job.
void expectIppEverywhere(const Service &ipp, const std::string &log) {
    EXPECT_EQ(ipp.type, "_ipp._tcp");
    EXPECT_EQ(ipp.port, kAppPort);
    EXPECT_EQ(ipp.host, std::string(kHostName) + ".local");
    EXPECT_EQ(ipp.address, "192.0.2.1");
    std::string value;
    EXPECT_TRUE(txtValue(ipp, "rp", &value) && value == std::string("ipp/print/") + kQueue) << value;
    EXPECT_TRUE(txtValue(ipp, "txtvers", &value) && value == "1") << value;
    EXPECT_TRUE(txtValue(ipp, "ty", &value) && !value.empty());
    EXPECT_TRUE(txtValue(ipp, "UUID", &value) && value.size() == 36) << value;
    // The formats a client may send without a driver.
    ASSERT_TRUE(txtValue(ipp, "pdl", &value));
    for (const char *format : {"application/pdf", "image/pwg-raster", "image/urf", "image/jpeg"})
        EXPECT_NE(("," + value + ",").find(std::string(",") + format + ","), std::string::npos)
            << format << " missing from pdl=" << value;
    // Apple raster's capabilities: version, grey, the resolutions.
    ASSERT_TRUE(txtValue(ipp, "URF", &value));
    EXPECT_EQ(value.compare(0, 3, "V1."), 0) << value;
    EXPECT_NE(value.find("W8"), std::string::npos) << value;
    EXPECT_NE(value.find("RS"), std::string::npos) << value;
    EXPECT_TRUE(txtValue(ipp, "Color", &value) && value == "F") << value;
    EXPECT_TRUE(txtValue(ipp, "adminurl", &value) &&
                value.find(":" + std::to_string(kAppPort) + "/") != std::string::npos)
        << value;
    EXPECT_TRUE(dnssdErrors(log).empty()) << dnssdErrors(log)[0];
}

TEST_F(printerAppDnssd, QueueIsAnnouncedAsIppEverywhereGoneAtTheStopAndBackAfterARestart) {
    ASSERT_TRUE(app.startServer(kEveryAddress)) << app.server->errText();
    ASSERT_TRUE(app.addQueue()) << app.server->errText();
    // Added while the server runs: announced at once, not at the next start.
    Service ipp = waitForQueue("_ipp._tcp");
    ASSERT_EQ(ipp.name, kQueue) << lastBrowse << app.serverLogTail();
    expectIppEverywhere(ipp, app.server->errText());
    // A client that follows the announcement reaches the printer.
    CommandResult reached = runCommand(
        {"ipptool", "-t",
         "ipp://" + ipp.address + ":" + std::to_string(ipp.port) + "/" + std::string("ipp/print/") + kQueue,
         "get-printer-attributes.test"});
    EXPECT_EQ(reached.status, 0) << reached.out << reached.err;
    // The subtypes clients browse for.
    for (const char *subtype : {"_print._sub._ipp._tcp", "_universal._sub._ipp._tcp"}) {
        Service sub = waitForQueue(subtype);
        EXPECT_EQ(sub.name, kQueue) << subtype << "\n" << lastBrowse;
        EXPECT_EQ(sub.port, kAppPort) << subtype;
    }
    // Its web page, for a person.
    Service web = waitForQueue("_http._tcp");
    EXPECT_EQ(web.port, kAppPort) << lastBrowse;
    std::string path;
    EXPECT_TRUE(txtValue(web, "path", &path) && path == std::string("/") + kQueue + "/") << lastBrowse;

    // A stopped server withdraws it.
    ASSERT_TRUE(app.stopServer()) << app.serverLogTail();
    EXPECT_TRUE(dnssdErrors(app.server->errText()).empty()) << dnssdErrors(app.server->errText())[0];
    ASSERT_TRUE(waitUntilGone(kQueue)) << lastBrowse;

    // The queue kept in the state file is announced again, under its name.
    ASSERT_TRUE(app.startServer(kEveryAddress)) << app.server->errText();
    ipp = waitForQueue("_ipp._tcp");
    ASSERT_EQ(ipp.name, kQueue) << lastBrowse << app.serverLogTail();
    expectIppEverywhere(ipp, app.server->errText());
}

TEST_F(printerAppDnssd, AServerOnLoopbackAloneAnnouncesNothing) {
    // A queue made while the server listened everywhere, kept in the state
    // file with its DNS-SD name...
    ASSERT_TRUE(app.startServer(kEveryAddress)) << app.server->errText();
    ASSERT_TRUE(app.addQueue()) << app.server->errText();
    ASSERT_EQ(waitForQueue("_ipp._tcp").name, kQueue) << lastBrowse;
    ASSERT_TRUE(app.stopServer()) << app.serverLogTail();
    ASSERT_TRUE(waitUntilGone(kQueue)) << lastBrowse;
    // ...and one added once the server is back on loopback alone.
    ASSERT_TRUE(app.startServer()) << app.server->errText();
    ASSERT_TRUE(app.addQueue("second")) << app.server->errText();
    // A service published after both: once avahi shows it, an announcement
    // of the queues, made before it, would show too.
    ASSERT_TRUE(marker.start({programPath("avahi-publish"), "-s", "marker", "_ipp._tcp", "631"}, {}, {}, -1));
    bool markerSeen = false;
    std::vector<Service> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            seen = browse("_ipp._tcp");
            for (const Service &service : seen) markerSeen = markerSeen || service.name == "marker";
            return markerSeen;
        },
        30000))
        << lastBrowse;
    for (const Service &service : seen)
        EXPECT_NE(service.port, kAppPort) << service.name << "\n" << lastBrowse;
    // Nor its web pages.
    for (const Service &service : browse("_http._tcp"))
        EXPECT_NE(service.port, kAppPort) << service.name << "\n" << lastBrowse;
    EXPECT_NE(app.server->errText().find("no DNS-SD announcements"), std::string::npos)
        << app.serverLogTail();
}

}  // namespace
