// The stand-ins for quayd's outside programs, run as quayd starts them:
// quayd-output taking a printer's jobs off its list, quayd-status answering
// one status request on the descriptor it is given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kBin = "/tmp/bin";
const std::string kTarget = "/tmp/printer.out";
const std::string kList = "/var/spool/quayd/lp1/quayd-job-list";

// Starts `argv` with PATH leading to the test's own programs; `fd`, when not
// -1, is placed at descriptor `at` in the child.
pid_t spawn(std::vector<std::string> argv, int fd = -1, int at = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (fd >= 0) dup2(fd, at);
        setenv("PATH", (kBin + ":/usr/bin:/bin").c_str(), 1);
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Stores `document` for `printer` as quayd-spool does; its path.
std::string spool_document(const char *printer, const std::string &document) {
    const char *path = nullptr;
    int fd = spool_create_file(printer, &path);
    if (fd < 0) return "";
    std::string kept = path;
    bool written = write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
    close(fd);
    return written && joblist_append(printer, kept.c_str()) == 0 ? kept : "";
}

class netprintQuaydOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kBin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf",
                                       "lp1 " + kTarget + " A4 office\nq2 queue-b second floor\n"));
        ASSERT_TRUE(nptest::write_file(kTarget, ""));
    }

    pid_t start(const char *printer) { return spawn({nptest::quayd_output_program(), printer}); }

    static int stop(pid_t pid) {
        kill(pid, SIGTERM);
        return nptest::wait_child(pid);
    }
};

TEST_F(netprintQuaydOutput, AppendsEachDocumentToThePathInListOrder) {
    std::vector<std::string> paths;
    std::string all;
    for (int i = 0; i < 3; ++i) {
        std::string document(10000 + i, static_cast<char>('a' + i));
        paths.push_back(spool_document("lp1", document));
        all += document;
    }
    pid_t pid = start("lp1");
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget).size() == all.size(); }));
    // A job listed while it runs is delivered too.
    paths.push_back(spool_document("lp1", "late"));
    all += "late";
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget) == all; }));
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(kList).empty(); }));
    for (const std::string &p : paths) EXPECT_FALSE(nptest::exists(p)) << p;
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(netprintQuaydOutput, MissingTargetKeepsTheJob) {
    ASSERT_EQ(unlink(kTarget.c_str()), 0);
    std::string path = spool_document("lp1", "kept");
    pid_t pid = start("lp1");
    usleep(300000);
    EXPECT_FALSE(nptest::exists(kTarget));  // never created
    EXPECT_EQ(nptest::read_lines(kList), std::vector<std::string>{path});
    ASSERT_TRUE(nptest::write_file(kTarget, ""));
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget) == "kept"; }));
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(netprintQuaydOutput, JobThatCannotLeaveTheListIsDeliveredOnce) {
    std::string path = spool_document("lp1", "once");
    // A directory that is not empty where the list's temporary copy goes
    // makes every removal fail (an empty one would be cleared away).
    ASSERT_EQ(mkdir((kList + ".$$$").c_str(), 0700), 0);
    ASSERT_TRUE(nptest::write_file(kList + ".$$$/x", ""));
    pid_t pid = start("lp1");
    // Compared by size: a repeated delivery would fill the failure message.
    EXPECT_TRUE(nptest::eventually([&] { return !nptest::read_file(kTarget).empty(); }));
    usleep(300000);  // a few polls, each of which would deliver it again
    EXPECT_EQ(nptest::read_file(kTarget).size(), 4u);
    EXPECT_EQ(nptest::read_lines(kList), std::vector<std::string>{path});
    ASSERT_EQ(unlink((kList + ".$$$/x").c_str()), 0);
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(kList).empty(); }));
    EXPECT_EQ(nptest::read_file(kTarget).size(), 4u);
    EXPECT_FALSE(nptest::exists(path));
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(netprintQuaydOutput, PlainEntryGoesToLp) {
    // lp records its arguments and standard input, and fails when told to
    // (counting its failed runs).
    ASSERT_TRUE(nptest::write_file(kBin + "/lp",
                                   "#!/bin/sh\n"
                                   "[ -e /tmp/lp.fail ] && echo >> /tmp/lp.tries && exit 1\n"
                                   "printf '%s\\n' \"$@\" >> /tmp/lp.args\n"
                                   "cat >> /tmp/lp.data\n"));
    ASSERT_EQ(chmod((kBin + "/lp").c_str(), 0755), 0);
    ASSERT_TRUE(nptest::write_file("/tmp/lp.fail", ""));
    std::string path = spool_document("q2", "%!PS\n");
    std::string list = "/var/spool/quayd/q2/quayd-job-list";
    pid_t pid = start("q2");
    EXPECT_TRUE(nptest::eventually([] { return nptest::read_lines("/tmp/lp.tries").size() >= 2; }));
    EXPECT_EQ(nptest::read_lines(list), std::vector<std::string>{path});  // lp failed: kept
    EXPECT_TRUE(nptest::exists(path));
    ASSERT_EQ(unlink("/tmp/lp.fail"), 0);
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(list).empty(); }));
    EXPECT_EQ(nptest::read_lines("/tmp/lp.args"),
              (std::vector<std::string>{"-d", "queue-b", "-t", path.substr(path.rfind('/') + 1)}));
    EXPECT_EQ(nptest::read_file("/tmp/lp.data"), "%!PS\n");
    EXPECT_FALSE(nptest::exists(path));
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(netprintQuaydOutput, SecondInstanceForAPrinterWaitsForTheFirst) {
    // quayd leaves its output programs running when it stops, so a restarted
    // daemon starts another for each printer. A slow lp gives both the time
    // to take the same job; each job must still be printed once.
    ASSERT_TRUE(nptest::write_file(kBin + "/lp",
                                   "#!/bin/sh\n"
                                   "cat >> /tmp/lp.data\n"
                                   "sleep 0.2\n"));
    ASSERT_EQ(chmod((kBin + "/lp").c_str(), 0755), 0);
    pid_t first = start("q2");
    pid_t second = start("q2");
    std::string all;
    for (char c : std::string("abcd")) {
        ASSERT_FALSE(spool_document("q2", std::string(1, c)).empty());
        all += c;
    }
    std::string list = "/var/spool/quayd/q2/quayd-job-list";
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(list).empty(); }));
    EXPECT_EQ(nptest::read_file("/tmp/lp.data"), all);
    // The first one stopped, the second takes over.
    EXPECT_EQ(stop(first), 0);
    ASSERT_FALSE(spool_document("q2", "e").empty());
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file("/tmp/lp.data") == all + "e"; }));
    EXPECT_EQ(stop(second), 0);
}

TEST_F(netprintQuaydOutput, ListedPathsOutsideItsSpoolAreDroppedUnreadAndKept) {
    ASSERT_TRUE(nptest::write_file("/tmp/secret", "secret"));
    ASSERT_EQ(mkdir("/var/spool/quayd/lp1", 0700), 0);
    ASSERT_TRUE(nptest::write_file(kList, "/tmp/secret\n"));
    std::string path = spool_document("lp1", "job");
    pid_t pid = start("lp1");
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(kList).empty(); }));
    EXPECT_EQ(stop(pid), 0);
    EXPECT_EQ(nptest::read_file("/tmp/secret"), "secret");
    EXPECT_EQ(nptest::read_file(kTarget), "job") << "only the real job is delivered";
}

TEST_F(netprintQuaydOutput, PlantedLinksAndMissingDocumentsAreDroppedUnread) {
    // Names in the printer's own directory: a link to another file, and a
    // document that is gone. Both leave the list; the real job after them
    // is delivered.
    const std::string dir = "/var/spool/quayd/lp1";
    ASSERT_TRUE(nptest::write_file("/tmp/secret", "secret"));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/tmp/secret", (dir + "/Abc123").c_str()), 0);
    ASSERT_TRUE(nptest::write_file(kList, dir + "/Abc123\n" + dir + "/Gone00\n"));
    std::string path = spool_document("lp1", "job");
    pid_t pid = start("lp1");
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(kList).empty(); }));
    EXPECT_EQ(nptest::read_file(kTarget), "job");
    EXPECT_EQ(nptest::read_file("/tmp/secret"), "secret");
    // Only its line goes: what a line names is deleted only when it is a
    // document (a regular file of ours with one link).
    struct stat st;
    EXPECT_EQ(lstat((dir + "/Abc123").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(netprintQuaydOutput, StrayLineThatBeginsTheJobsPathsTakesOnlyItself) {
    // Each of these lines begins the path of every document the printer
    // has; dropping it must leave the jobs behind it on the list.
    const std::string dir = "/var/spool/quayd/lp1";
    const std::string strays[] = {"\n", "\r\n", "\t\n", dir + "\n", dir + "/\r\n", "/var\n"};
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string &stray : strays) {
        SCOPED_TRACE(stray);
        ASSERT_TRUE(nptest::write_file(kTarget, ""));
        ASSERT_TRUE(nptest::write_file(kList, stray));
        std::string path = spool_document("lp1", "job");
        pid_t pid = start("lp1");
        EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget) == "job"; }));
        EXPECT_TRUE(nptest::eventually([&] { return nptest::read_lines(kList).empty(); }));
        EXPECT_EQ(stop(pid), 0);
    }
}

TEST_F(netprintQuaydOutput, UnknownPrinterOrBadArgumentsEndWithOne) {
    EXPECT_EQ(nptest::wait_child(start("nope")), 1);
    EXPECT_EQ(nptest::wait_child(spawn({nptest::quayd_output_program()})), 1);
    EXPECT_EQ(nptest::wait_child(spawn({nptest::quayd_output_program(), "lp1", "x"})), 1);
}

class netprintQuaydStatus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/null A4\nq2 queue-b\n"));
    }

    // Runs "quayd-status -s 7" on one end of a socket pair, sends `request`
    // and shuts the sending side; the answer and the exit status.
    static std::pair<std::string, int> ask(const std::string &request) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {"", -1};
        pid_t pid = spawn({nptest::quayd_status_program(), "-s", "7"}, sv[1], 7);
        close(sv[1]);
        send(sv[0], request.data(), request.size(), MSG_NOSIGNAL);
        shutdown(sv[0], SHUT_WR);
        std::string answer;
        char buf[64];
        ssize_t n;
        while ((n = read(sv[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        close(sv[0]);
        return {answer, nptest::wait_child(pid)};
    }
};

TEST_F(netprintQuaydStatus, AnswersTheNumberOfWaitingJobs) {
    ASSERT_FALSE(spool_document("lp1", "a").empty());
    ASSERT_FALSE(spool_document("lp1", "b").empty());
    const struct {
        std::string request;
        std::string answer;
        int status;
    } cases[] = {
        {"lp1\n", "2\n", 0},
        {"lp1\r\n", "2\n", 0},
        {"q2\n", "0\n", 0},
        {"LP1\n", "-1\n", 0},
        {"../quayd/lp1\n", "-1\n", 0},
        {"\n", "-1\n", 0},
        {"lp1", "", 1},  // no line end before the client closed
        {"", "", 1},
        {std::string(4095, 'x') + "\n", "-1\n", 0},  // the longest name
        {std::string(4095, 'x') + "\r\n", "-1\n", 0},
        {std::string(4096, 'x') + "\n", "", 1},
        {std::string(5000, 'x') + "\n", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 20));
        EXPECT_EQ(ask(c.request), std::make_pair(c.answer, c.status));
    }
}

// Configured names that are no directory's, and a printer directory that
// is not private to the service, get an answer like a printer that is not
// served: the program neither aborts nor makes anything.
TEST_F(netprintQuaydStatus, OddNamesAndUnfitDirectoriesAreAnswered) {
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf",
                                   "lp1 /dev/null A4\n.. /dev/null A4\n. /dev/null A4\nopen /dev/null A4\n"
                                   "theirs /dev/null A4\n"));
    ASSERT_FALSE(spool_document("lp1", "a").empty());
    ASSERT_EQ(mkdir("/var/spool/quayd/open", 0777), 0);
    ASSERT_EQ(chmod("/var/spool/quayd/open", 0777), 0);
    ASSERT_TRUE(nptest::write_file("/var/spool/quayd/open/quayd-job-list", "/x\n"));
    ASSERT_EQ(mkdir("/var/spool/quayd/theirs", 0700), 0);
    ASSERT_EQ(chown("/var/spool/quayd/theirs", 4242, 4242), 0);
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"..\n", "-1\n"},     {".\n", "-1\n"}, {"open\n", "-1\n"},  // writable by others
        {"theirs\n", "-1\n"},                                       // another account's
        {"lp1\n", "1\n"},
    };
    const std::vector<std::string> before = nptest::list_dir("/var/spool/quayd");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(c.request), std::make_pair(c.answer, 0));
    }
    EXPECT_EQ(nptest::list_dir("/var/spool/quayd"), before);
    EXPECT_EQ(nptest::list_dir("/var/spool/quayd/theirs"), std::vector<std::string>{});
}

// A client that sends its line a byte at a time, each well within any
// pause a reader allows, is cut off once the whole line's time is over.
TEST_F(netprintQuaydStatus, TrickledLineIsCutOffAtItsDeadline) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn({nptest::quayd_status_program(), "-s", "7"}, sv[1], 7);
    close(sv[1]);
    auto waited = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    constexpr long long kDeadlineMs = netprint::kStatusLineDeadlineSeconds * 1000LL;
    // A byte every 250 ms, never a line end, until the program closes.
    while (waited() < 3 * kDeadlineMs && send(sv[0], "x", 1, MSG_NOSIGNAL) == 1) usleep(250000);
    long long ended = waited();
    char c;
    EXPECT_EQ(read(sv[0], &c, 1), 0);
    close(sv[0]);
    EXPECT_EQ(nptest::wait_child(pid), 1);
    EXPECT_GE(ended, kDeadlineMs - 100);
    EXPECT_LT(ended, kDeadlineMs + 5000);
}

TEST_F(netprintQuaydStatus, RefusesOtherCommandLines) {
    const std::vector<std::vector<std::string>> lines = {
        {}, {"-s"}, {"-x", "7"}, {"-s", "seven"}, {"-s", "7x"}, {"-s", "-1"}, {"-s", "7", "8"}};
    for (std::vector<std::string> args : lines) {
        args.insert(args.begin(), nptest::quayd_status_program());
        EXPECT_EQ(nptest::wait_child(spawn(args)), 1) << args.size();
    }
}

}  // namespace
