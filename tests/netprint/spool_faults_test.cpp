// Faults the spool must survive without losing an accepted job or leaving a
// document behind: a consumer killed while it replaces the job list, readers
// that look at the list meanwhile, a lost mkdir race, a full disk, clients
// that go away or fall silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::http_post;
using nptest::HttpReply;
using nptest::ipp_request;
using nptest::SpoolProcess;

const std::string kPrinterDir = "/var/spool/quayd/lp1";
const std::string kList = kPrinterDir + "/quayd-job-list";
const std::string kTarget = "/tmp/printer.out";

// Polls `done` every 10 ms for up to `timeout_ms`; its last result.
template <class F>
bool eventually(F done, int timeout_ms = 20000) {
    for (int waited = 0;; waited += 10) {
        if (done()) return true;
        if (waited >= timeout_ms) return false;
        timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

int status_of(const HttpReply &r) {
    return r.body.size() < 4
               ? -1
               : (static_cast<unsigned char>(r.body[2]) << 8) | static_cast<unsigned char>(r.body[3]);
}

// The documents in the printer's directory (names other than the list's).
std::vector<std::string> documents() {
    std::vector<std::string> out;
    for (const std::string &name : nptest::list_dir(kPrinterDir)) {
        if (name.rfind("quayd-", 0) != 0) out.push_back(name);
    }
    return out;
}

class netprintSpoolFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 " + kTarget + " A4 office\n"));
        ASSERT_TRUE(nptest::write_file(kTarget, ""));
    }

    // Stores a document and lists it, as quayd-spool does.
    std::string store(const std::string &contents) {
        const char *path = nullptr;
        int fd = spool_create_file("lp1", &path);
        EXPECT_GE(fd, 0);
        std::string document = path ? path : "";
        EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        close(fd);
        EXPECT_EQ(joblist_append("lp1", document.c_str()), 0);
        return document;
    }

    // Runs quayd-output for lp1 with `env` added; its pid.
    pid_t start_output(const std::vector<std::string> &env) {
        pid_t pid = fork();
        if (pid == 0) {
            for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
            execl(NETPRINT_QUAYD_OUTPUT, "quayd-output", "lp1", static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }
};

// A consumer killed just before or just after it puts the new list in place
// leaves a list that still names every job it had not delivered; a restart
// delivers them all, in order.
TEST_F(netprintSpoolFaults, ConsumerKilledInsideListReplacementLosesNoJob) {
    for (const char *fault : {"list-kill-before", "list-kill-after"}) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(nptest::write_file(kTarget, ""));
        const std::vector<std::string> docs = {"first job\n", "second job\n", "third job\n"};
        std::vector<std::string> paths;
        for (const std::string &d : docs) paths.push_back(store(d));

        pid_t killed = start_output(nptest::fault_env(fault));
        int status = 0;
        ASSERT_EQ(waitpid(killed, &status, 0), killed);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::vector<std::string> listed = nptest::read_lines(kList);
        ASSERT_GE(listed.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(listed.end() - 2, listed.end()),
                  std::vector<std::string>(paths.begin() + 1, paths.end()));
        for (const std::string &path : listed) EXPECT_TRUE(nptest::exists(path)) << path;

        pid_t output = start_output({});
        EXPECT_TRUE(eventually([] { return nptest::read_lines(kList).empty(); }));
        kill(output, SIGTERM);
        ASSERT_EQ(waitpid(output, &status, 0), output);
        // Killed before the list changed, the first job is delivered again.
        std::string want = docs[0] + (listed.size() == 3 ? docs[0] : "") + docs[1] + docs[2];
        EXPECT_EQ(nptest::read_file(kTarget), want);
        // Killed after, its delivered document may stay, named by no list.
        for (const std::string &name : documents()) EXPECT_EQ(kPrinterDir + "/" + name, paths[0]);
        unlink(paths[0].c_str());
    }
}

// Readers that do not take the list's lock (a status program, a test)
// find the list at every moment while jobs come and go.
TEST_F(netprintSpoolFaults, ListIsNeverMissingDuringRemovals) {
    store("stays listed\n");
    int stop[2], result[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t reader = fork();
    if (reader == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        long looks = 0, missing = 0;
        char c;
        while (read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
            int fd = open(kList.c_str(), O_RDONLY);
            if (fd < 0) {
                ++missing;
            } else {
                close(fd);
            }
            ++looks;
        }
        long counts[2] = {looks, missing};
        (void)!write(result[1], counts, sizeof counts);
        _exit(0);
    }
    close(stop[0]);
    close(result[1]);
    for (int i = 0; i < 2000; ++i) {
        std::string doc = store("job\n");
        ASSERT_EQ(joblist_remove("lp1", doc.c_str()), 0);
        ASSERT_FALSE(nptest::exists(doc));
    }
    close(stop[1]);
    long counts[2] = {0, 0};
    ASSERT_EQ(read(result[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    waitpid(reader, nullptr, 0);
    EXPECT_GT(counts[0], 0);
    EXPECT_EQ(counts[1], 0) << "list missing in " << counts[1] << " of " << counts[0] << " looks";
    EXPECT_EQ(nptest::read_lines(kList).size(), 1u);
}

// Another process makes the printer's directory between the look and the
// mkdir: the document still goes into that directory, and is listed there.
TEST_F(netprintSpoolFaults, LostMkdirRaceStoresInThePrintersDirectory) {
    SpoolProcess p(nptest::fault_env("mkdir-race"));
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x0002, 3, "", "raced document"))));
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(status_of(r), 0);
    EXPECT_EQ(p.finish(), 255);
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].rfind(kPrinterDir + "/", 0), 0u) << jobs[0];
    EXPECT_EQ(nptest::read_file(jobs[0]), "raced document");
    EXPECT_EQ(nptest::list_dir("/var/spool"), std::vector<std::string>{"quayd"});
}

// A document that does not fit is refused as busy and leaves no partial
// document, whether its size was announced (refused before it is stored)
// or it comes chunked (given up while it is written); once there is room
// again, the next job is stored.
TEST_F(netprintSpoolFaults, DiskFullIsAnsweredBusyAndLeavesNoFile) {
    ASSERT_EQ(mount("spool-full", "/var/spool/quayd", "tmpfs", 0, "size=64k,mode=0700"), 0);
    ASSERT_EQ(mkdir(kPrinterDir.c_str(), 0700), 0);
    const std::string big = ipp_request(0x0002, 4, "", std::string(1 << 20, 'x'));
    const std::string requests[] = {
        http_post("/printers/lp1", big),
        nptest::http_post_chunked("/printers/lp1", big, {100, 30000, 70000}),
    };
    std::vector<std::string> stored;
    for (const std::string &request : requests) {
        SCOPED_TRACE(request.substr(0, 120));
        SpoolProcess p;
        ASSERT_TRUE(p.send(request));
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        EXPECT_EQ(status_of(r), 0x0507);
        EXPECT_NE(r.body.find("server-error-busy"), std::string::npos);
        EXPECT_EQ(documents(), stored);
        EXPECT_EQ(nptest::read_lines(kList).size(), stored.size());

        // Busy means "try again": the same connection takes the next job.
        ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x0002, 5, "", "small job"))));
        ASSERT_TRUE(p.read_reply(&r));
        EXPECT_EQ(status_of(r), 0);
        p.shut_write();
        EXPECT_TRUE(p.closed_without_reply());
        EXPECT_EQ(p.finish(), 255);
        auto jobs = nptest::read_lines(kList);
        ASSERT_EQ(jobs.size(), stored.size() + 1);
        EXPECT_EQ(nptest::read_file(jobs.back()), "small job");
        stored = documents();
    }
    umount("/var/spool/quayd");
}

// Sends one Print-Job of `document` for lp1; the reply's status, or -1.
int print(const std::string &document, bool chunked = false) {
    const std::string body = ipp_request(0x0002, 8, "", document);
    SpoolProcess p;
    if (!p.send(chunked ? nptest::http_post_chunked("/printers/lp1", body, {100, body.size() / 2})
                        : http_post("/printers/lp1", body))) {
        return -1;
    }
    HttpReply r;
    int status = p.read_reply(&r) ? status_of(r) : -1;
    p.finish();
    return status;
}

// The spool keeps room for the rest of the system: on a 4 MiB file system
// the reserve is 5% of it (the smaller bound), so a job that would still fit
// but leave less than that is refused as busy, however it is framed, and
// leaves nothing behind; once a waiting job has gone, it is accepted.
TEST_F(netprintSpoolFaults, ReserveOfFreeSpaceRefusesJobsBusy) {
    ASSERT_EQ(mount("spool-reserve", "/var/spool/quayd", "tmpfs", 0, "size=4m,mode=0700"), 0);
    ASSERT_EQ(mkdir(kPrinterDir.c_str(), 0700), 0);
    ASSERT_EQ(print(std::string(3 << 20, 'a')), 0);
    const std::vector<std::string> first = documents();
    ASSERT_EQ(first.size(), 1u);
    // About 1 MiB is free; 900 KiB would fit, but leave less than 5% of 4 MiB.
    const std::string second(900 << 10, 'b');
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        EXPECT_EQ(print(second, chunked), 0x0507);
        EXPECT_EQ(documents(), first);
        EXPECT_EQ(nptest::read_lines(kList).size(), 1u);
    }
    ASSERT_EQ(joblist_remove("lp1", (kPrinterDir + "/" + first[0]).c_str()), 0);
    EXPECT_EQ(print(second, true), 0);
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(nptest::read_file(jobs[0]), second);
    umount("/var/spool/quayd");
}

// A printer with kMaxWaitingJobs jobs waiting refuses the next as busy and
// stores nothing; once one has gone, a job is accepted again.
TEST_F(netprintSpoolFaults, WaitingJobCapRefusesJobsBusy) {
    std::string full;
    for (int i = 0; i < netprint::kMaxWaitingJobs; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%s/W%05d\n", kPrinterDir.c_str(), i);
        full += line;
    }
    ASSERT_EQ(mkdir(kPrinterDir.c_str(), 0700), 0);
    ASSERT_TRUE(nptest::write_file(kList, full));
    EXPECT_EQ(print("one too many"), 0x0507);
    EXPECT_EQ(documents(), std::vector<std::string>{});
    EXPECT_EQ(nptest::read_file(kList), full);
    ASSERT_EQ(joblist_remove("lp1", (kPrinterDir + "/W00000").c_str()), 0);
    EXPECT_EQ(print("fits again"), 0);
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(netprint::kMaxWaitingJobs));
    EXPECT_EQ(nptest::read_file(jobs.back()), "fits again");
}

// Whoever holds the list's lock cannot hang Print-Jobs: the job is answered
// busy (try again) after a bounded wait and leaves no document.
TEST_F(netprintSpoolFaults, HeldListLockIsAnsweredAndLeavesNoFile) {
    ASSERT_EQ(mkdir(kPrinterDir.c_str(), 0700), 0);
    ASSERT_TRUE(nptest::write_file(kList + ".lock", ""));
    int fd = open((kList + ".lock").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(print("held up"), 0x0507);
    EXPECT_EQ(documents(), std::vector<std::string>{});
    EXPECT_FALSE(nptest::exists(kList));
    close(fd);
    EXPECT_EQ(print("let through"), 0);
    EXPECT_EQ(nptest::read_lines(kList).size(), 1u);
}

// A printer directory that another account could write, or that is not
// quayd's, is not used: the job is answered with an internal error and
// nothing is stored there or anywhere else.
TEST_F(netprintSpoolFaults, UnfitPrinterDirectoryIsAnsweredAndLeftAlone) {
    const struct {
        const char *what;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"writable by others", 0777, 0},
        {"writable by group", 0770, 0},
        {"of another account", 0700, 4242},
    };
    ASSERT_EQ(mkdir(kPrinterDir.c_str(), 0700), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(kPrinterDir.c_str(), c.mode), 0);
        ASSERT_EQ(chown(kPrinterDir.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(print("not here"), 0x0500);
        EXPECT_TRUE(nptest::list_dir(kPrinterDir).empty());
        EXPECT_EQ(nptest::list_dir("/var/spool"), std::vector<std::string>{"quayd"});
        struct stat st;
        ASSERT_EQ(stat(kPrinterDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner);
    }
}

// A client that goes away inside the document leaves nothing behind.
TEST_F(netprintSpoolFaults, ClientGoneMidDocumentLeavesNoFile) {
    const std::string request =
        http_post("/printers/lp1", ipp_request(0x0002, 6, "", std::string(300000, 'p')));
    const std::string chunked = nptest::http_post_chunked(
        "/printers/lp1", ipp_request(0x0002, 6, "", std::string(300000, 'p')), {100, 70000});
    const struct {
        const char *what;
        std::string sent;
    } cases[] = {
        {"Content-Length body", request.substr(0, request.size() - 1000)},
        {"chunked body, inside a chunk", chunked.substr(0, 50000)},
        {"chunked body, before the last chunk", chunked.substr(0, chunked.size() - 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpoolProcess p;
        ASSERT_TRUE(p.send(c.sent));
        // Wait until the document is being written, then leave.
        ASSERT_TRUE(eventually([] { return !documents().empty(); }));
        EXPECT_EQ(p.finish(), 255);
        EXPECT_EQ(documents(), std::vector<std::string>{});
        EXPECT_FALSE(nptest::exists(kList));
    }
}

// A connection that stays silent for the idle limit is closed, wherever in
// a request it stands, and its partial document removed; one that keeps
// sending, however slowly, is served. The shim records the limit asked for
// (60 s) and shortens it twelve times, so the test takes seconds.
constexpr int kDivisor = 12;
constexpr int kShortLimitMs = 60 * 1000 / kDivisor;

std::vector<std::string> idle_env() {
    auto env = nptest::fault_env("idle-scale");
    env.push_back("NETPRINT_FAULT_RECORD=/tmp/idle-limit");
    env.push_back("NETPRINT_FAULT_DIVISOR=" + std::to_string(kDivisor));
    return env;
}

TEST_F(netprintSpoolFaults, SilentConnectionIsClosedAfterTheIdleLimit) {
    const std::string job = http_post("/printers/lp1", ipp_request(0x0002, 6, "", std::string(100000, 'q')));
    const struct {
        const char *what;
        std::string sent;
    } cases[] = {
        {"half a header", "POST /printers/lp1 HTTP/1.1\r\nContent-Ty"},
        {"inside the document", job.substr(0, job.size() - 500)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink("/tmp/idle-limit");
        SpoolProcess p(idle_env());
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(p.send(c.sent));
        EXPECT_TRUE(p.closed_without_reply(4 * kShortLimitMs));
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), kShortLimitMs - 100);
        EXPECT_EQ(p.finish(), 255);
        EXPECT_EQ(nptest::read_file("/tmp/idle-limit"), "60\n");
        EXPECT_EQ(documents(), std::vector<std::string>{});
    }
}

TEST_F(netprintSpoolFaults, SlowButSteadyClientIsServed) {
    SpoolProcess p(idle_env());
    const std::string job = http_post("/printers/lp1", ipp_request(0x0002, 7, "", "slow document"));
    // Pieces a second apart, for longer than the (shortened) limit in all.
    const int pieces = 2 * kShortLimitMs / 1000 + 1;
    std::size_t step = job.size() / pieces + 1;
    for (std::size_t from = 0; from < job.size(); from += step) {
        ASSERT_TRUE(p.send(job.substr(from, step)));
        if (from + step < job.size()) sleep(1);
    }
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(status_of(r), 0);
    EXPECT_EQ(p.finish(), 255);
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(nptest::read_file(jobs[0]), "slow document");
}

// A request's header and attributes must have come whole within the
// deadline of its first byte, however the client spaces its bytes; the
// document data after them has a minimum rate of its own (below). The shim
// records the deadline asked for (30 s) and shortens it twelve times.
std::vector<std::string> deadline_env() {
    auto env = nptest::fault_env("deadline-scale");
    env.push_back("NETPRINT_FAULT_RECORD=/tmp/deadline");
    env.push_back("NETPRINT_FAULT_DIVISOR=" + std::to_string(kDivisor));
    return env;
}
constexpr int kShortDeadlineMs = 30 * 1000 / kDivisor;

TEST_F(netprintSpoolFaults, HeaderAndAttributesTricklingPastTheDeadlineAreCutOff) {
    const std::string job = http_post("/printers/lp1", ipp_request(0x0002, 8, "", "never stored"));
    const std::size_t header_end = job.find("\r\n\r\n") + 4;
    const struct {
        const char *what;
        std::size_t upto;  // the bytes sent, one every 100 ms, never all
    } cases[] = {
        {"inside the header", header_end},
        {"inside the attributes", job.size() - std::string("never stored").size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink("/tmp/deadline");
        SpoolProcess p(deadline_env());
        auto start = std::chrono::steady_clock::now();
        bool open = true;
        for (std::size_t i = 0; i + 1 < c.upto && open; ++i) {
            open = p.send(job.substr(i, 1));
            // Each byte well within the idle limit; the whole far past the deadline.
            pollfd closed = {p.socket(), POLLIN, 0};
            if (poll(&closed, 1, 100) == 1) break;
        }
        EXPECT_TRUE(p.closed_without_reply(4 * kShortDeadlineMs));
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), kShortDeadlineMs - 100);
        EXPECT_LT(waited.count(), 4 * kShortDeadlineMs);
        EXPECT_EQ(p.finish(), 255);
        EXPECT_EQ(nptest::read_file("/tmp/deadline"), "30\n");
        EXPECT_EQ(documents(), std::vector<std::string>{});
    }
}

TEST_F(netprintSpoolFaults, DocumentDataSlowerThanTheDeadlineIsStored) {
    SpoolProcess p(deadline_env());
    const std::string document(200, 'd');
    const std::string job = http_post("/printers/lp1", ipp_request(0x0002, 9, "", document));
    const std::size_t data_start = job.size() - document.size();
    // Header and attributes at once, the document in pieces for twice the
    // (shortened) deadline, each well within the idle limit.
    ASSERT_TRUE(p.send(job.substr(0, data_start)));
    const int pieces = 2 * kShortDeadlineMs / 250;
    const std::size_t step = document.size() / static_cast<std::size_t>(pieces) + 1;
    for (std::size_t from = data_start; from < job.size(); from += step) {
        ASSERT_TRUE(p.send(job.substr(from, step)));
        if (from + step < job.size()) usleep(250000);
    }
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(status_of(r), 0);
    // The connection goes on to its next request.
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x000B, 10))));
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(status_of(r), 0);
    EXPECT_EQ(p.finish(), 255);
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(nptest::read_file(jobs[0]), document);
}

// Every time limit ten times shorter: the header deadline 3 s, the body's
// grace 2 s and its windows 1 s (each still asking for kBodyMinRate times
// the full window's length in bytes), the send time-out 3 s.
constexpr int kTimeDivisor = 10;
std::vector<std::string> time_env() {
    auto env = nptest::fault_env("time-scale");
    env.push_back("NETPRINT_FAULT_DIVISOR=" + std::to_string(kTimeDivisor));
    return env;
}
constexpr int kShortGraceMs = netprint::kBodyGraceSeconds * 1000 / kTimeDivisor;
constexpr int kShortWindowMs = netprint::kBodyRateWindowSeconds * 1000 / kTimeDivisor;
constexpr int kShortSendMs = netprint::kSendTimeoutSeconds * 1000 / kTimeDivisor;

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Document data below the minimum rate once the grace is over: the partial
// document is removed and the client, still there, is answered busy with
// "Connection: close", whether the job was being stored or refused anyway.
TEST_F(netprintSpoolFaults, TrickledDocumentIsGivenUpAfterTheGrace) {
    const struct {
        const char *what;
        std::string target;
    } cases[] = {
        {"stored", "/printers/lp1"},
        {"refused anyway", "/printers/nosuch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string document(100000, 't');
        const std::string job = http_post(c.target, ipp_request(0x0002, 11, "", document));
        const std::size_t data_start = job.size() - document.size();
        SpoolProcess p(time_env());
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(p.send(job.substr(0, data_start + 10)));
        // A byte every 100 ms, far below the rate, until the answer comes
        // (or the reading side, already shut, takes no more).
        std::size_t at = data_start + 10;
        pollfd answered = {p.socket(), POLLIN, 0};
        while (poll(&answered, 1, 100) == 0 && ms_since(start) < 10LL * kShortGraceMs &&
               p.send(job.substr(at++, 1))) {
        }
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        long long waited = ms_since(start);
        EXPECT_EQ(status_of(r), 0x0507);
        EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
        EXPECT_GE(waited, kShortGraceMs - 100);
        EXPECT_LT(waited, kShortGraceMs + 3 * kShortWindowMs + 2000);
        EXPECT_TRUE(p.closed_without_reply());
        EXPECT_EQ(p.finish(), 255);
        EXPECT_EQ(documents(), std::vector<std::string>{});
        EXPECT_FALSE(nptest::exists(kList));
    }
}

// A document that keeps to the minimum rate is stored, however long past
// the grace it takes.
TEST_F(netprintSpoolFaults, DocumentAtTheMinimumRateIsStored) {
    const std::string document(20 * netprint::kBodyMinRate * netprint::kBodyRateWindowSeconds, 'm');
    const std::string job = http_post("/printers/lp1", ipp_request(0x0002, 12, "", document));
    const std::size_t data_start = job.size() - document.size();
    SpoolProcess p(time_env());
    ASSERT_TRUE(p.send(job.substr(0, data_start)));
    // Well above the rate a window asks for, in pieces, for twice the grace.
    const std::size_t pieces = 2 * kShortGraceMs / 100;
    const std::size_t step = document.size() / pieces + 1;
    for (std::size_t from = data_start; from < job.size(); from += step) {
        ASSERT_TRUE(p.send(job.substr(from, step)));
        if (from + step < job.size()) usleep(100000);
    }
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(status_of(r), 0);
    EXPECT_EQ(r.head.find("Connection: close"), std::string::npos);
    EXPECT_EQ(p.finish(), 255);
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(nptest::read_file(jobs[0]) == document);
}

// A client that sends requests and never reads the replies: once the
// connection's buffers are full, the reply that does not move ends the
// connection within the send time-out.
TEST_F(netprintSpoolFaults, UnreadRepliesEndTheConnection) {
    SpoolProcess p(time_env());
    const std::string gpa = http_post("/printers/lp1", ipp_request(0x000B, 13));
    std::string pipeline;
    for (int i = 0; i < 64; ++i) pipeline += gpa;
    // Requests as long as the connection takes them, none read back.
    auto start = std::chrono::steady_clock::now();
    auto last_taken = start;
    while (ms_since(last_taken) < 4LL * kShortSendMs) {
        ssize_t n = send(p.socket(), pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            last_taken = std::chrono::steady_clock::now();
        } else if (n < 0 && errno != EAGAIN) {
            break;  // it has gone
        } else {
            usleep(10000);
        }
    }
    EXPECT_EQ(p.wait_exit(8 * kShortSendMs), 255);
    EXPECT_LT(ms_since(start), 60000);
}

}  // namespace
