// What quayd trusts: a spool of its own that an earlier install left open
// is narrowed and served, a printer directory it cannot trust refuses that
// printer alone, an administrator's link for the spool root is followed only
// through places nobody else can change, and a program in its working
// directory is started only from a place nobody else can change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "netprint/daemon/helper_dir.h"
#include "tests/common/emulation.h"
#include "tests/common/sandboxPlaces.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::Client;
using nptest::HttpReply;
using nptest::QuaydProcess;

const std::string kBin = "/tmp/bin";
const std::string kWork = "/tmp/work";
const std::string kSpoolRoot = "/var/spool/quayd";
constexpr int kPrintPort = 22222;
constexpr int kStatusPort = 22223;
constexpr uid_t kOther = 4242;  // an account nothing on the machine uses
// A machine with a loaded sanitized build can take a while to deliver.
constexpr int kDeliveryMs = 20000;

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The IPP status of a Print-Job of `document` to `printer`, or -1 when no
// reply came.
int print(Client *client, const std::string &printer, const std::string &document) {
    HttpReply reply;
    if (!client->send(
            nptest::http_post("/printers/" + printer, nptest::ipp_request(0x0002, 7, "", document))) ||
        !client->read_reply(&reply) || reply.body.size() < 4) {
        return -1;
    }
    return static_cast<unsigned char>(reply.body[2]) << 8 | static_cast<unsigned char>(reply.body[3]);
}

// A copy of `program` at `path`, owned by `uid` with `mode`: what a test
// plants must not depend on where the build tree lies.
bool copy_program(const char *program, const std::string &path, uid_t uid, mode_t mode) {
    return sandboxInstall(program, path, mode) && chown(path.c_str(), uid, uid) == 0 &&
           chmod(path.c_str(), mode) == 0;
}

// A directory made for the cases below: `path`, owned by `uid` with `mode`.
int make_dir(const std::string &path, uid_t uid, mode_t mode) {
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), uid, uid) != 0) return -1;
    return chmod(path.c_str(), mode);
}

// Whether the installed helper directory lies where the test may change it:
// under /usr, which tests/private-root overlays for this test.
bool helper_dir_is_private() {
    const char *private_root = std::getenv("SUITE_PRIVATE_ROOT");
    return private_root != nullptr && std::string(private_root) == "1" &&
           std::string(netprint::kHelperDir).rfind("/usr/", 0) == 0;
}

// The installed helper directory, when this machine has one, is taken away
// (in the private overlay) or hidden under an empty file system (the
// sandbox's mounts are private): the tests say what happens to a program
// that is nowhere but in the working directory.
void hide_installed_helpers() {
    struct stat st;
    if (stat(netprint::kHelperDir, &st) != 0) return;
    if (helper_dir_is_private()) {
        ASSERT_EQ(system((std::string("rm -rf ") + netprint::kHelperDir).c_str()), 0);
    } else {
        ASSERT_EQ(mount("suite-no-helpers", netprint::kHelperDir, "tmpfs", 0, "mode=0755"), 0);
    }
}

class netprintQuaydTrust : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kBin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(kWork.c_str(), 0755), 0);
        hide_installed_helpers();
    }

    // quayd-spool, quayd-output and quayd-status on the daemon's PATH, and
    // the printers `names`, each delivering to /tmp/NAME.out.
    static void set_up_printers(const std::vector<std::string> &names) {
        ASSERT_EQ(symlink(nptest::spool_program(), (kBin + "/quayd-spool").c_str()), 0);
        ASSERT_EQ(symlink(nptest::quayd_output_program(), (kBin + "/quayd-output").c_str()), 0);
        ASSERT_EQ(symlink(nptest::quayd_status_program(), (kBin + "/quayd-status").c_str()), 0);
        std::string conf;
        for (const std::string &name : names) {
            conf += name + " /tmp/" + name + ".out A4\n";
            ASSERT_TRUE(nptest::write_file("/tmp/" + name + ".out", ""));
        }
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", conf));
    }

    // Whether `document` reaches lp1's device within the delivery time.
    static bool delivered(const std::string &printer, const std::string &document) {
        return nptest::eventually([&] { return nptest::read_file("/tmp/" + printer + ".out") == document; },
                                  kDeliveryMs);
    }

    // The printers quayd has started a quayd-output for.
    static std::vector<std::string> output_printers(pid_t quayd) {
        std::vector<std::string> printers;
        for (pid_t pid : nptest::children_of(quayd, "quayd-output")) {
            std::string printer = nptest::last_argument_of(pid);
            if (!printer.empty()) printers.push_back(printer);
        }
        return printers;
    }
};

// A spool that an earlier install left open to everybody (0777 root and
// printer directory, all quayd's own) is narrowed with a log line and
// serves; a printer directory of another account, or a link in the printer's
// place while the fallback directory cannot be used either, refuses that
// printer alone: no output program, its Print-Jobs refused, nothing of it
// changed, and the other printer prints.
TEST_F(netprintQuaydTrust, RepairsItsOwnSpoolAndRefusesOnlyThePrinterItCannotTrust) {
    set_up_printers({"lp1", "theirs", "linked"});
    ASSERT_EQ(mkdir(kSpoolRoot.c_str(), 0700), 0);
    ASSERT_EQ(chmod(kSpoolRoot.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((kSpoolRoot + "/lp1").c_str(), 0700), 0);
    ASSERT_EQ(chmod((kSpoolRoot + "/lp1").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((kSpoolRoot + "/theirs").c_str(), 0755), 0);
    ASSERT_EQ(chown((kSpoolRoot + "/theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(symlink("/etc", (kSpoolRoot + "/linked").c_str()), 0);
    // The fallback for a printer whose place is taken must be private too.
    ASSERT_EQ(chmod("/var/spool", 01777), 0);
    const std::vector<std::string> etc = nptest::list_dir("/etc");

    QuaydProcess quayd(kBin, kWork);
    ASSERT_TRUE(quayd.wait_listening(kPrintPort, kStatusPort)) << quayd.output();
    EXPECT_EQ(mode_of(kSpoolRoot), 0700u);
    EXPECT_EQ(mode_of(kSpoolRoot + "/lp1"), 0700u);
    Client client(kPrintPort);
    EXPECT_EQ(print(&client, "lp1", "served after the repair\n"), 0);
    EXPECT_TRUE(delivered("lp1", "served after the repair\n"));
    for (const char *printer : {"theirs", "linked"}) {
        SCOPED_TRACE(printer);
        Client refused(kPrintPort);
        int status = print(&refused, printer, "never stored\n");
        EXPECT_GE(status, 0x0400);  // refused, with a reply
    }
    EXPECT_EQ(output_printers(quayd.pid()), std::vector<std::string>{"lp1"});
    EXPECT_EQ(nptest::list_dir(kSpoolRoot + "/theirs"), std::vector<std::string>{});
    EXPECT_EQ(mode_of(kSpoolRoot + "/theirs"), 0755u);
    EXPECT_EQ(nptest::list_dir("/etc"), etc);
    EXPECT_EQ(nptest::read_file("/tmp/theirs.out"), "");
    EXPECT_EQ(nptest::read_file("/tmp/linked.out"), "");
    EXPECT_EQ(quayd.terminate(), 0);
    const std::vector<std::string> log =
        nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: ");
    const std::vector<std::string> want = {
        "quayd: /var/spool/quayd: was writable by group or others; narrowed to 0700",
        "quayd: /var/spool/quayd/lp1: was writable by group or others; narrowed to 0700",
        "quayd: printer theirs refused: /var/spool/quayd/theirs: not owned by the account quayd runs as; its "
        "quayd-output is not started until that is fixed",
        "quayd: printer linked refused: /var/spool/quayd/linked: a symbolic link, and the fallback "
        "/var/spool is "
        "writable by group or others; its quayd-output is not started until that is fixed",
    };
    EXPECT_EQ(log, want);
}

// The same as quayd runs under its unit, as its own account: the open spool
// of that account is narrowed and serves, a printer directory of root's
// (which it cannot even open) or a link in a printer's place (the fallback
// /var/spool being root's) refuses that printer alone; and the spool moved
// by root's link to a directory of the account is served.
TEST_F(netprintQuaydTrust, AsTheServiceAccountRepairsWhatIsItsOwnAndFollowsRootsLink) {
    // The programs, where the account can reach them.
    std::string quayd_copy;
    for (const char *program : {nptest::spool_program(), nptest::quayd_output_program(),
                                nptest::quayd_status_program(), nptest::quayd_program()}) {
        quayd_copy = sandboxSharedProgram(program);
        ASSERT_NE(quayd_copy, "") << program;
    }
    const std::string bin = quayd_copy.substr(0, quayd_copy.rfind('/'));
    ASSERT_TRUE(nptest::write_file(
        "/etc/quayd.conf", "lp1 /tmp/lp1.out A4\nroots /tmp/roots.out A4\nlinked /tmp/linked.out A4\n"));
    for (const char *device : {"/tmp/lp1.out", "/tmp/roots.out", "/tmp/linked.out"}) {
        ASSERT_TRUE(nptest::write_file(device, ""));
        ASSERT_EQ(chown(device, kOther, kOther), 0);
    }
    ASSERT_EQ(make_dir(kSpoolRoot, kOther, 0777), 0);
    ASSERT_EQ(make_dir(kSpoolRoot + "/lp1", kOther, 0777), 0);
    ASSERT_EQ(make_dir(kSpoolRoot + "/roots", 0, 0700), 0);
    ASSERT_EQ(symlink("/etc", (kSpoolRoot + "/linked").c_str()), 0);
    {
        QuaydProcess quayd(bin, kWork, {}, kOther, quayd_copy);
        ASSERT_TRUE(quayd.wait_listening(kPrintPort, kStatusPort)) << quayd.output();
        Client client(kPrintPort);
        EXPECT_EQ(print(&client, "lp1", "as the service account\n"), 0);
        EXPECT_TRUE(delivered("lp1", "as the service account\n"));
        for (const char *printer : {"roots", "linked"}) {
            Client refused(kPrintPort);
            EXPECT_GE(print(&refused, printer, "never stored\n"), 0x0400) << printer;
        }
        EXPECT_EQ(output_printers(quayd.pid()), std::vector<std::string>{"lp1"});
        EXPECT_EQ(quayd.terminate(), 0);
        const std::vector<std::string> want = {
            "quayd: /var/spool/quayd: was writable by group or others; narrowed to 0700",
            "quayd: /var/spool/quayd/lp1: was writable by group or others; narrowed to 0700",
            "quayd: printer roots refused: /var/spool/quayd/roots: not owned by the account quayd runs as; "
            "its quayd-output is not started until that is fixed",
            "quayd: printer linked refused: /var/spool/quayd/linked: a symbolic link, and the fallback "
            "/var/spool is not owned by the account quayd runs as; its quayd-output is not started until "
            "that is fixed",
        };
        EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: "), want);
        EXPECT_EQ(mode_of(kSpoolRoot), 0700u);
        EXPECT_EQ(mode_of(kSpoolRoot + "/lp1"), 0700u);
        EXPECT_EQ(mode_of(kSpoolRoot + "/roots"), 0700u);
    }

    // Moved: root's link, in root's directory, to a private directory of
    // the account.
    ASSERT_EQ(system(("rm -rf " + kSpoolRoot).c_str()), 0);
    ASSERT_EQ(make_dir("/var/log/quayd", kOther, 0700), 0);
    ASSERT_EQ(symlink("/var/log/quayd", kSpoolRoot.c_str()), 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\n"));
    ASSERT_TRUE(nptest::write_file("/tmp/lp1.out", ""));
    QuaydProcess quayd(bin, kWork, {}, kOther, quayd_copy);
    ASSERT_TRUE(quayd.wait_listening(kPrintPort, kStatusPort)) << quayd.output();
    Client client(kPrintPort);
    EXPECT_EQ(print(&client, "lp1", "moved\n"), 0);
    EXPECT_TRUE(delivered("lp1", "moved\n"));
    EXPECT_EQ(quayd.terminate(), 0);
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: "),
              std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(lstat("/var/log/quayd/lp1", &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
}

// A symbolic link at the spool root is followed when the link and every
// directory on the way to where it leads belong to root or quayd's account
// and nobody else can write them: quayd, quayd-spool and quayd-output all
// use the directory it leads to. Otherwise quayd refuses to start, as for
// any root it cannot use, and changes nothing there.
TEST_F(netprintQuaydTrust, SpoolRootLinkIsFollowedOnlyThroughTrustedPlaces) {
    // /var/log is the sandbox's own (root, 0755), like /var/spool.
    const struct {
        const char *what;
        std::string target;
        int (*prepare)();
        const char *refusal;  // nullptr: served from the target
    } cases[] = {
        {"to a private directory", "/var/log/moved", [] { return make_dir("/var/log/moved", 0, 0700); },
         nullptr},
        {"relative, through a second trusted link", "../log/via",
         [] { return make_dir("/var/log/real", 0, 0700) == 0 ? symlink("real", "/var/log/via") : -1; },
         nullptr},
        {"to a directory of another account", "/var/log/theirs",
         [] { return make_dir("/var/log/theirs", kOther, 0700); },
         "a symbolic link to a directory not owned by the account quayd runs as"},
        {"to a directory others can write", "/var/log/open",
         [] { return make_dir("/var/log/open", 0, 0777); },
         "a symbolic link to a directory writable by group or others"},
        {"along a directory others can write", "/var/log/shared/spool",
         [] {
             return make_dir("/var/log/shared", 0, 0777) == 0 ? make_dir("/var/log/shared/spool", 0, 0700)
                                                              : -1;
         },
         "a symbolic link that is not followed: /var/log/shared: writable by group or others"},
        {"along a directory of another account", "/var/log/home/spool",
         [] {
             return make_dir("/var/log/home", kOther, 0755) == 0 ? make_dir("/var/log/home/spool", 0, 0700)
                                                                 : -1;
         },
         "a symbolic link that is not followed: /var/log/home: owned by another account"},
        {"through a link of another account", "/var/log/their-link",
         [] {
             if (make_dir("/var/log/real", 0, 0700) != 0 || symlink("real", "/var/log/their-link") != 0)
                 return -1;
             return lchown("/var/log/their-link", kOther, kOther);
         },
         "a symbolic link that is not followed: /var/log/their-link: a symbolic link owned by another "
         "account"},
    };
    set_up_printers({"lp1"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.prepare(), 0);
        ASSERT_EQ(symlink(c.target.c_str(), kSpoolRoot.c_str()), 0);
        std::string target = c.target[0] == '/' ? c.target : "/var/spool/" + c.target;
        std::string resolved;
        {
            char buf[4096];
            if (realpath(target.c_str(), buf) != nullptr) resolved = buf;
        }
        const mode_t before = mode_of(resolved);
        ASSERT_TRUE(nptest::write_file("/tmp/lp1.out", ""));
        QuaydProcess quayd(kBin, kWork);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(quayd.wait_listening(kPrintPort, kStatusPort)) << quayd.output();
            Client client(kPrintPort);
            EXPECT_EQ(print(&client, "lp1", "through the link\n"), 0);
            EXPECT_TRUE(delivered("lp1", "through the link\n"));
            // The printer's directory was made where the link leads.
            EXPECT_EQ(mode_of(resolved + "/lp1"), 0700u);
            EXPECT_EQ(quayd.terminate(), 0);
            EXPECT_EQ(nptest::without_start_stop(quayd.output()).find("quayd: "), std::string::npos)
                << quayd.output();
        } else {
            EXPECT_EQ(quayd.wait_exit(), 255);
            EXPECT_EQ(quayd.output(), std::string("quayd: /var/spool/quayd: ") + c.refusal + "\n");
            EXPECT_EQ(nptest::list_dir(resolved), std::vector<std::string>{});
        }
        EXPECT_EQ(mode_of(resolved), before);
        ASSERT_EQ(unlink(kSpoolRoot.c_str()), 0);
        ASSERT_EQ(system("rm -rf /var/log/*"), 0);
    }
}

// quayd started in a working directory that holds programs of another
// account (or any program, where another account could have put it), with
// the helpers off PATH: the planted programs never run, the cause is
// logged, and the connection closes. A program of root's that nobody else
// can write, in root's 0755 directory, still runs from there.
TEST_F(netprintQuaydTrust, ProgramsInTheWorkingDirectoryRunOnlyFromATrustedPlace) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedExecFd;
    const std::string record = "/tmp/record";  // what a planted program would write if it ran
    const std::string spool_cause =
        "quayd: cannot start quayd-spool: not started from the working directory: ";
    const struct {
        const char *what;
        uid_t dir_owner;
        mode_t dir_mode;
        uid_t owner;
        mode_t mode;
        std::string cause;  // empty: quayd-spool serves
    } cases[] = {
        {"another account's programs", 0, 0755, kOther, 0755, "./quayd-spool: owned by another account"},
        {"root's programs that others can write", 0, 0755, 0, 0775,
         "./quayd-spool: writable by group or others"},
        {"in a directory others can write", 0, 01777, 0, 0755, ".: writable by group or others"},
        {"in another account's directory", kOther, 0755, 0, 0755, ".: owned by another account"},
        {"root's, in root's directory", 0, 0755, 0, 0755, ""},
    };
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\n"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "/tmp/cwd";
        ASSERT_EQ(system(("rm -rf " + dir + " " + record).c_str()), 0);
        ASSERT_EQ(make_dir(dir, c.dir_owner, c.dir_mode), 0);
        // The recording stand-in writes `record` wherever it runs: as the
        // output program, and as quayd-spool when it is planted.
        ASSERT_TRUE(copy_program(nptest::record_child_program(), dir + "/quayd-output", c.owner, c.mode));
        const char *spool = c.cause.empty() ? nptest::spool_program() : nptest::record_child_program();
        ASSERT_TRUE(copy_program(spool, dir + "/quayd-spool", c.owner, c.mode));
        QuaydProcess quayd(kBin, dir, {"NETPRINT_RECORD=" + record, "NETPRINT_RECORD_LINGER=1"});
        ASSERT_TRUE(quayd.wait_listening(kPrintPort, kStatusPort)) << quayd.output();
        Client client(kPrintPort);
        HttpReply reply;
        client.send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x000B, 1)));
        if (c.cause.empty()) {
            EXPECT_TRUE(client.read_reply(&reply)) << quayd.output();
            EXPECT_TRUE(nptest::eventually([&] { return nptest::exists(record); })) << "quayd-output ran";
        } else {
            EXPECT_EQ(client.read_to_end(), "");
        }
        EXPECT_EQ(quayd.terminate(), 0);
        const std::vector<std::string> log =
            nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: ");
        if (c.cause.empty()) {
            EXPECT_EQ(log, std::vector<std::string>{});
        } else {
            EXPECT_FALSE(nptest::exists(record)) << nptest::read_file(record);
            const std::string output_cause =
                c.cause.substr(0, 2) == "./" ? "./quayd-output" + c.cause.substr(c.cause.find(':')) : c.cause;
            const std::string output_line =
                "quayd: cannot start quayd-output: not started from the working directory: " + output_cause;
            EXPECT_NE(std::find(log.begin(), log.end(), output_line), log.end()) << quayd.output();
            EXPECT_NE(std::find(log.begin(), log.end(), spool_cause + c.cause), log.end()) << quayd.output();
        }
    }
}

// After PATH, quayd looks in the directory the package installs its helper
// programs in (a build-time setting): a program found there runs though it
// is neither on PATH nor in the working directory, and one on PATH comes
// first.
TEST_F(netprintQuaydTrust, InstalledHelperDirectoryComesAfterPath) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedExecFd;
    if (!helper_dir_is_private()) GTEST_SKIP() << netprint::kHelperDir << " is not under the private /usr";
    const std::string record = "/tmp/record";  // written by the stand-in on PATH if it runs
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", ""));
    ASSERT_EQ(system((std::string("mkdir -p ") + netprint::kHelperDir).c_str()), 0);
    ASSERT_TRUE(
        copy_program(nptest::spool_program(), std::string(netprint::kHelperDir) + "/quayd-spool", 0, 0755));
    for (bool on_path : {false, true}) {
        SCOPED_TRACE(on_path ? "also on PATH" : "installed only");
        unlink(record.c_str());
        if (on_path) {
            ASSERT_EQ(symlink(nptest::record_child_program(), (kBin + "/quayd-spool").c_str()), 0);
        }
        QuaydProcess quayd(kBin, kWork, {"NETPRINT_RECORD=" + record});
        ASSERT_TRUE(quayd.wait_listening(kPrintPort, kStatusPort)) << quayd.output();
        Client client(kPrintPort);
        HttpReply reply;
        client.send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x000B, 1)));
        if (on_path) {
            EXPECT_EQ(client.read_to_end(), "");
            EXPECT_TRUE(nptest::eventually([&] { return nptest::exists(record); }));
        } else {
            EXPECT_TRUE(client.read_reply(&reply)) << quayd.output();
            EXPECT_FALSE(nptest::exists(record));
        }
        EXPECT_EQ(quayd.terminate(), 0);
        EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: "),
                  std::vector<std::string>{});
    }
}

}  // namespace
