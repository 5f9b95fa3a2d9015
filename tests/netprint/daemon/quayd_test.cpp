// quayd as it runs: real listening sockets on loopback, the real quayd-spool
// and the stand-ins (or a recording stand-in) as its children, its exit
// status and its log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::Client;
using nptest::HttpReply;
using nptest::QuaydProcess;
using nptest::Record;

const std::string kBin = "/tmp/bin";
const std::string kWork = "/tmp/work";
const std::string kRecord = "/tmp/record";
const std::string kSpoolRoot = "/var/spool/quayd";
constexpr int kPrintPort = 22222;
constexpr int kStatusPort = 22223;

// The services database without any "quayd" or "quays" line, plus `extra`.
bool set_services(const std::string &extra) {
    std::string kept;
    for (const std::string &line : nptest::read_lines("/etc/services")) {
        if (line.rfind("quayd", 0) == 0 || line.rfind("quays", 0) == 0) continue;
        kept += line + "\n";
    }
    return nptest::write_file("/etc/services", kept + extra);
}

std::string get_printer_attributes(const std::string &printer = "lp1", uint32_t id = 1) {
    return nptest::http_post("/printers/" + printer, nptest::ipp_request(0x000B, id));
}

// True when `client` gets the 298-byte successful Get-Printer-Attributes reply.
bool printer_attributes_served(Client *client) {
    HttpReply reply;
    return client->send(get_printer_attributes()) && client->read_reply(&reply) && reply.body.size() == 298 &&
           reply.body.substr(2, 2) == std::string("\0\0", 2);
}

// Output programs are started before the sockets listen, and a daemon's
// children come to the test process (a subreaper) when the daemon has ended:
// so once a daemon has ended, none of them may be left.
bool no_orphans() { return nptest::children_of(getpid()).empty(); }

// The log line of quayd-spool for a Get-Printer-Attributes answered to
// 127.0.0.1.
const std::string kServedLine =
    "quayd-spool: 127.0.0.1 lp1 Get-Printer-Attributes status 0x0000, 0 bytes stored\n";

bool alive(pid_t pid) {
    std::string stat = nptest::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class netprintQuayd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kBin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(kWork.c_str(), 0755), 0);
        ASSERT_TRUE(set_services(""));
        // No printers, and nothing to say about it.
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", ""));
    }

    // Puts `program` on the daemon's PATH (or in `dir`) under `name`.
    static void install(const std::string &name, const char *program, const std::string &dir = kBin) {
        ASSERT_EQ(symlink(program, (dir + "/" + name).c_str()), 0) << name;
    }

    static std::unique_ptr<QuaydProcess> start(const std::string &cwd = kWork) { return start_with({}, cwd); }

    // Started with `env` added to the recording stand-in's settings.
    static std::unique_ptr<QuaydProcess> start_with(std::vector<std::string> env,
                                                    const std::string &cwd = kWork) {
        env.push_back("NETPRINT_RECORD=" + kRecord);
        env.push_back("NETPRINT_RECORD_LINGER=1");
        return std::make_unique<QuaydProcess>(kBin, cwd, env);
    }

    // Records of the recording stand-in once there are `count` of them.
    static std::vector<Record> records(std::size_t count) {
        std::vector<Record> found;
        nptest::eventually([&] {
            found = nptest::read_records(kRecord);
            return found.size() >= count;
        });
        return found;
    }
};

TEST_F(netprintQuayd, ListensOnTheServicePortsOfAllAddresses) {
    const struct {
        const char *services;
        int print_port;
        int status_port;
    } cases[] = {
        {"", kPrintPort, kStatusPort},
        {"quayd\t\t23456/tcp\n", 23456, kStatusPort},
        {"quayd 23456/tcp\nquays 23457/tcp   # status\n", 23456, 23457},
        {"quayd 23456/udp\n", kPrintPort, kStatusPort},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.services);
        ASSERT_TRUE(set_services(c.services));
        auto quayd = start();
        ASSERT_TRUE(quayd->wait_listening(c.print_port, c.status_port)) << quayd->output();
        auto listening = nptest::listening_sockets();
        EXPECT_EQ(listening.size(), 2u);
        EXPECT_EQ(quayd->terminate(), 0);
        EXPECT_TRUE(nptest::listening_sockets().empty());
        EXPECT_EQ(nptest::without_start_stop(quayd->output()), "");
    }
}

TEST_F(netprintQuayd, StartsOneOutputPerPrinterInFileOrder) {
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf",
                                   "# printers\n"
                                   "lp1 /dev/usb/lp0 A4 office\n"
                                   "queue-b cups-queue second floor\n"
                                   "lp3 /tmp/lp3.out Letter\n"));
    install("quayd-output", nptest::record_child_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    std::vector<Record> found = records(3);
    ASSERT_EQ(found.size(), 3u);
    std::sort(found.begin(), found.end(),
              [](const Record &a, const Record &b) { return a.pid < b.pid; });  // fork order
    const char *names[] = {"lp1", "queue-b", "lp3"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(found[i].argv, (std::vector<std::string>{"quayd-output", names[i]}));
        EXPECT_EQ(found[i].ppid, quayd->pid());
        EXPECT_TRUE(found[i].default_signals);
        // The daemon's standard descriptors and nothing else: no listening socket.
        ASSERT_EQ(found[i].fds.size(), 3u);
        EXPECT_EQ(found[i].fds[0].substr(0, 4), "0:c:");  // /dev/null
        EXPECT_EQ(found[i].fds[1].substr(0, 4), "1:f:");
        EXPECT_EQ(found[i].fds[2].substr(0, 4), "2:f:");
    }
    EXPECT_EQ(quayd->terminate(), 0);
    // SIGTERM leaves the output programs running.
    for (const Record &r : found) EXPECT_TRUE(alive(r.pid)) << r.argv[1];
    EXPECT_EQ(nptest::without_start_stop(quayd->output()), "");
}

TEST_F(netprintQuayd, NoOutputWithoutUsableConfigurationAndTheCauseIsLogged) {
    install("quayd-output", nptest::record_child_program());
    std::string hundred_and_one;
    for (int i = 0; i < 101; ++i) hundred_and_one += "p" + std::to_string(i) + " q\n";
    const struct {
        const char *conf;  // nullptr: no file
        std::string log;
    } cases[] = {
        {nullptr, "quayd: cannot read /etc/quayd.conf: No such file or directory\n"},
        {"", ""},
        {"lp1\n",
         "quayd: /etc/quayd.conf: line 1: a printer name alone, without a device or queue: this printer is "
         "not "
         "served\n"},
        {"# printers\n\nlp1 /dev/null A4\n",
         "quayd: /etc/quayd.conf: line 2: empty line: the 1 printer below it is ignored\n"},
        {hundred_and_one.c_str(),
         "quayd: /etc/quayd.conf: line 101: printer p100 is one more than the 100 a file may hold: no "
         "printer is "
         "served\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "(no file)");
        if (c.conf) {
            ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", c.conf));
        } else {
            ASSERT_EQ(unlink("/etc/quayd.conf"), 0);
        }
        auto quayd = start();
        ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
        EXPECT_EQ(quayd->terminate(), 0);
        EXPECT_TRUE(no_orphans());
        EXPECT_FALSE(nptest::exists(kRecord));
        EXPECT_EQ(nptest::without_start_stop(quayd->output()), c.log);
    }
}

TEST_F(netprintQuayd, PrintConnectionIsServedByQuaydSpool) {
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\n"));
    install("quayd-spool", nptest::spool_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    std::vector<std::string> idle = nptest::open_descriptors(quayd->pid());

    Client client(kPrintPort);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(printer_attributes_served(&client));

    // The daemon holds no descriptor of the connection (once it has closed
    // its copy: the child may answer first); the child holds it as its
    // standard input and output only.
    EXPECT_TRUE(nptest::eventually([&] { return nptest::open_descriptors(quayd->pid()) == idle; }));
    std::vector<pid_t> children = nptest::children_of(quayd->pid());
    ASSERT_EQ(children.size(), 1u);
    std::vector<std::string> fds = nptest::open_descriptors(children[0]);
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0].rfind("0 -> socket:[", 0), 0u) << fds[0];
    EXPECT_EQ(fds[0].substr(1), fds[1].substr(1));
    EXPECT_EQ(fds[2], idle[2]);

    const std::string document = "%!PS\nshowpage\n";
    HttpReply reply;
    ASSERT_TRUE(
        client.send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, 7, "", document))));
    ASSERT_TRUE(client.read_reply(&reply));
    EXPECT_EQ(reply.body.size(), 104u);
    std::vector<std::string> jobs = nptest::read_lines(kSpoolRoot + "/lp1/quayd-job-list");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(nptest::read_file(jobs[0]), document);
    EXPECT_EQ(quayd->terminate(), 0);
}

TEST_F(netprintQuayd, StatusConnectionRunsQuaydStatusOnItsDescriptor) {
    install("quayd-status", nptest::record_child_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    Client client(kStatusPort);
    ASSERT_TRUE(client.connected());
    std::string said = client.read_to_end();
    std::vector<Record> found = records(1);
    ASSERT_EQ(found.size(), 1u);
    const Record &r = found[0];
    ASSERT_EQ(r.argv.size(), 3u);
    EXPECT_EQ(r.argv[0], "quayd-status");
    EXPECT_EQ(r.argv[1], "-s");
    // The number names the connection in the child: the stand-in answered on it.
    EXPECT_EQ(said, "status " + r.argv[2] + "\n");
    EXPECT_TRUE(r.default_signals);
    ASSERT_EQ(r.fds.size(), 4u);
    EXPECT_EQ(r.fds[0].substr(0, 4), "0:c:");
    EXPECT_EQ(r.fds[1].substr(0, 4), "1:f:");
    EXPECT_EQ(r.fds[2].substr(0, 4), "2:f:");
    EXPECT_EQ(r.fds[3].substr(0, r.argv[2].size() + 3), r.argv[2] + ":s:");
    EXPECT_EQ(quayd->terminate(), 0);
}

TEST_F(netprintQuayd, FindsQuaydSpoolOnPathOrInItsWorkingDirectory) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedExecFd;
    const struct {
        bool on_path;
        bool in_cwd;
        bool served;
    } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.on_path) + std::to_string(c.in_cwd));
        unlink((kBin + "/quayd-spool").c_str());
        unlink((kWork + "/quayd-spool").c_str());
        if (c.on_path) install("quayd-spool", nptest::spool_program());
        // A copy, root's and 0755 like its directory: a link into the build
        // tree would lead through wherever the checkout lies.
        if (c.in_cwd) {
            const std::string local = kWork + "/quayd-spool";
            ASSERT_TRUE(nptest::write_file(local, nptest::read_file(nptest::spool_program())));
            ASSERT_EQ(chmod(local.c_str(), 0755), 0);
        }
        auto quayd = start();
        ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
        Client client(kPrintPort);
        if (c.served) {
            EXPECT_TRUE(printer_attributes_served(&client));
        } else {
            client.send(get_printer_attributes());
            EXPECT_EQ(client.read_to_end(), "");  // the child ended, the connection closed
        }
        EXPECT_EQ(quayd->terminate(), 0);
        EXPECT_EQ(nptest::without_start_stop(quayd->output()),
                  c.served ? kServedLine : "quayd: cannot start quayd-spool: No such file or directory\n");
    }
}

TEST_F(netprintQuayd, SigtermClosesBothSocketsAndLeavesChildrenRunning) {
    install("quayd-spool", nptest::spool_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    Client client(kPrintPort);
    ASSERT_TRUE(printer_attributes_served(&client));
    EXPECT_EQ(quayd->terminate(), 0);
    EXPECT_TRUE(nptest::listening_sockets().empty());
    EXPECT_FALSE(Client(kPrintPort).connected());
    EXPECT_FALSE(Client(kStatusPort).connected());
    // The quayd-spool of the open connection goes on serving it.
    EXPECT_TRUE(printer_attributes_served(&client));
    EXPECT_EQ(nptest::without_start_stop(quayd->output()), kServedLine + kServedLine);
}

// The spool must be a private directory of quayd's account: a missing root
// is made so (whatever the umask), one of its own that others could write
// is narrowed with a log line; anything else is reported and quayd ends
// before it serves or starts anything, leaving what it found as it was.
TEST_F(netprintQuayd, SpoolRootMustBeAPrivateDirectory) {
    const std::string lp1 = kSpoolRoot + "/lp1";
    const struct {
        const char *what;
        int (*prepare)();
        const char *message;  // the log: a failed start-up unless `serves`
        bool serves;
        unsigned mode;  // of the root (or lp1 when `printer`) after a start-up that serves
        bool printer;
    } cases[] = {
        {"missing", [] { return 0; }, "", true, 0700, false},
        {"directory", [] { return mkdir(kSpoolRoot.c_str(), 0755); }, "", true, 0755, false},
        {"plain file", [] { return nptest::write_file(kSpoolRoot, "x") ? 0 : -1; },
         "quayd: /var/spool/quayd: not a directory\n", false, 0, false},
        {"symbolic link to a directory others can write", [] { return symlink("/tmp", kSpoolRoot.c_str()); },
         "quayd: /var/spool/quayd: a symbolic link to a directory writable by group or others\n", false, 0,
         false},
        {"directory writable by others",
         [] { return mkdir(kSpoolRoot.c_str(), 0700) == 0 ? chmod(kSpoolRoot.c_str(), 0777) : -1; },
         "quayd: /var/spool/quayd: was writable by group or others; narrowed to 0700\n", true, 0700, false},
        {"directory of another account",
         [] { return mkdir(kSpoolRoot.c_str(), 0700) == 0 ? chown(kSpoolRoot.c_str(), 4242, 4242) : -1; },
         "quayd: /var/spool/quayd: not owned by the account quayd runs as\n", false, 0, false},
        {"printer directory writable by group",
         [] {
             std::string dir = kSpoolRoot + "/lp1";
             return mkdir(kSpoolRoot.c_str(), 0700) == 0 && mkdir(dir.c_str(), 0700) == 0
                        ? chmod(dir.c_str(), 0770)
                        : -1;
         },
         "quayd: /var/spool/quayd/lp1: was writable by group or others; narrowed to 0700\n", true, 0700,
         true},
    };
    install("quayd-output", nptest::record_child_program());
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/null A4\n"));
    mode_t old_mask = umask(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rmdir(lp1.c_str());
        unlink((kSpoolRoot + "/.quayd.conf").c_str());
        unlink(kSpoolRoot.c_str());
        rmdir(kSpoolRoot.c_str());
        unlink(kRecord.c_str());
        ASSERT_EQ(c.prepare(), 0);
        struct stat before;
        lstat(kSpoolRoot.c_str(), &before);
        auto quayd = start();
        if (c.serves) {
            ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
            EXPECT_EQ(records(1).size(), 1u);  // lp1's output program
            EXPECT_EQ(quayd->terminate(), 0);
            struct stat st;
            ASSERT_EQ(lstat(kSpoolRoot.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            ASSERT_EQ(lstat((c.printer ? lp1 : kSpoolRoot).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(nptest::without_start_stop(quayd->output()), c.message);
        } else {
            EXPECT_EQ(quayd->wait_exit(), 255);
            EXPECT_TRUE(nptest::listening_sockets().empty());
            EXPECT_TRUE(no_orphans());  // no output program started
            EXPECT_FALSE(nptest::exists(kRecord));
            EXPECT_EQ(nptest::without_start_stop(quayd->output()), c.message);
            struct stat after;
            ASSERT_EQ(lstat(kSpoolRoot.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
    }
    struct stat tmp;
    ASSERT_EQ(stat("/tmp", &tmp), 0);
    EXPECT_EQ(tmp.st_mode & 07777, 01777u);  // where the refused link led is as it was
    umask(old_mask);
}

TEST_F(netprintQuayd, RestartsOnPortsItsChildrenClosedFirst) {
    // The recording quayd-status ends first, which leaves the server side of
    // its connection waiting out TIME_WAIT on the status port; the next
    // daemon binds all the same (SO_REUSEADDR).
    install("quayd-status", nptest::record_child_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    {
        Client client(kStatusPort);
        EXPECT_NE(client.read_to_end(), "");
    }
    EXPECT_EQ(quayd->terminate(), 0);
    auto again = start();
    EXPECT_TRUE(again->wait_listening(kPrintPort, kStatusPort)) << again->output();
    EXPECT_EQ(again->terminate(), 0);
}

TEST_F(netprintQuayd, SecondDaemonFailsAtBind) {
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/null A4\n"));
    install("quayd-output", nptest::record_child_program());
    install("quayd-spool", nptest::spool_program());
    auto first = start();
    ASSERT_TRUE(first->wait_listening(kPrintPort, kStatusPort)) << first->output();
    ASSERT_EQ(records(1).size(), 1u);
    QuaydProcess second(kBin, kWork, {"NETPRINT_RECORD=" + kRecord});
    EXPECT_EQ(second.wait_exit(), 255);
    EXPECT_EQ(nptest::without_start_stop(second.output()),
              "quayd: cannot listen on port 22222: Address already in use\n");
    // It started no output program: only the first daemon is a child.
    EXPECT_EQ(nptest::children_of(getpid()), std::vector<pid_t>{first->pid()});
    EXPECT_EQ(nptest::read_records(kRecord).size(), 1u);
    Client client(kPrintPort);
    EXPECT_TRUE(printer_attributes_served(&client));
    EXPECT_EQ(first->terminate(), 0);
}

TEST_F(netprintQuayd, NoEndedChildLingers) {
    // quayd-output is missing, so its child ends at once; the recording
    // quayd-status and quayd-spool of closed connections end soon after.
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/null A4\nlp2 /dev/null A4\n"));
    install("quayd-spool", nptest::spool_program());
    install("quayd-status", nptest::record_child_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    for (int i = 0; i < 5; ++i) {
        Client print(kPrintPort);
        EXPECT_TRUE(printer_attributes_served(&print));
        Client status(kStatusPort);
        EXPECT_NE(status.read_to_end(), "");
    }
    EXPECT_TRUE(nptest::eventually([&] { return nptest::children_of(quayd->pid()).empty(); }));
    EXPECT_EQ(quayd->terminate(), 0);
}

TEST_F(netprintQuayd, ConnectionsResetByTheirClientsDoNotStopIt) {
    install("quayd-spool", nptest::spool_program());
    install("quayd-status", nptest::record_child_program());
    auto quayd = start();
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    // Each from an address of its own: the per-client limit is not what
    // this is about.
    for (int i = 0; i < 20; ++i) {
        std::string source = "127.0.0." + std::to_string(10 + i);
        Client(kPrintPort, source.c_str()).abort();
        Client(kStatusPort, source.c_str()).abort();
    }
    Client client(kPrintPort);
    EXPECT_TRUE(printer_attributes_served(&client));
    EXPECT_EQ(quayd->terminate(), 0);
    // A reset connection ends its handler without a request to log.
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: "),
              std::vector<std::string>{});
    EXPECT_EQ(nptest::lines_of(quayd->output(), "quayd-spool: "),
              std::vector<std::string>{kServedLine.substr(0, kServedLine.size() - 1)});
}

TEST_F(netprintQuayd, SocketsBeyondWhatSelectHoldsFailInsteadOfOverrunning) {
    // Started with every descriptor below FD_SETSIZE taken, its sockets lie
    // above what an fd_set can hold. Start-up fails before any output
    // program is started.
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/null A4\n"));
    install("quayd-output", nptest::record_child_program());
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit = {FD_SETSIZE + 64, FD_SETSIZE + 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        int fd;
        while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < FD_SETSIZE) {
        }
        if (fd >= 0) close(fd);
        setenv("PATH", kBin.c_str(), 1);
        setenv("NETPRINT_RECORD", kRecord.c_str(), 1);
        execl(nptest::quayd_program(), "quayd", static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(nptest::wait_child(pid), 255);
    EXPECT_TRUE(nptest::listening_sockets().empty());
    EXPECT_TRUE(no_orphans());
}

TEST_F(netprintQuayd, AcceptShortOfDescriptorsPausesAndGoesOn) {
    // With no descriptor left for a connection the accept fails (EMFILE).
    // That passes as other connections end, so the daemon tries again after
    // a pause, and serves the connection once a descriptor is free.
    install("quayd-spool", nptest::spool_program());
    const std::string log = "/tmp/accept.log";
    auto quayd = start_with({std::string("LD_PRELOAD=") + nptest::accept_shim_library(),
                             "NETPRINT_ACCEPT_LOG=" + log, "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
    // The lowest free descriptor is the next one taken: limit it away.
    std::vector<std::string> open = nptest::open_descriptors(quayd->pid());
    rlim_t lowest_free = 0;
    while (std::any_of(open.begin(), open.end(), [&](const std::string &fd) {
        return fd.rfind(std::to_string(lowest_free) + " -> ", 0) == 0;
    })) {
        ++lowest_free;
    }
    rlimit before;
    ASSERT_EQ(prlimit(quayd->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit exhausted = {lowest_free, before.rlim_max};
    ASSERT_EQ(prlimit(quayd->pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);

    Client client(kPrintPort);
    ASSERT_TRUE(client.send(get_printer_attributes()));
    auto short_of_descriptors = [&] {
        std::size_t failed = 0;
        for (const nptest::AcceptCall &call : nptest::read_accept_log(log)) {
            if (call.result == -EMFILE) ++failed;
        }
        return failed;
    };
    // Tried again after the first failure: still running, not ended.
    ASSERT_TRUE(nptest::eventually([&] { return short_of_descriptors() >= 2; }));
    EXPECT_TRUE(alive(quayd->pid()));
    ASSERT_EQ(prlimit(quayd->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    HttpReply reply;
    ASSERT_TRUE(client.read_reply(&reply, 60000));
    EXPECT_EQ(reply.body.size(), 298u);
    EXPECT_TRUE(printer_attributes_served(&client));
    EXPECT_EQ(quayd->terminate(), 0);
    // The shortage is logged once, not once per try.
    EXPECT_EQ(
        nptest::without_start_stop(quayd->output()),
        "quayd: cannot accept connections: Too many open files; trying again\n" + kServedLine + kServedLine);
}

TEST_F(netprintQuayd, SigtermDuringBusyServingStopsIt) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedEarlySignal;
    install("quayd-spool", nptest::spool_program());
    // SIGTERM lands while connections are being accepted and handed on.
    for (int round = 0; round < 20; ++round) {
        auto quayd = start();
        ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort)) << quayd->output();
        for (int i = 0; i < round % 5; ++i) Client(kPrintPort).abort();
        EXPECT_EQ(quayd->terminate(), 0) << "round " << round;
    }
}

}  // namespace
