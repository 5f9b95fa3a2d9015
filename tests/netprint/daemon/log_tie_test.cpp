// Logs that tie together, read as an administrator on call reads them: a
// start and a stop line, a cause on every refusal, a delivery that stalls,
// and quayd-jobs telling what each printer's delivery is doing. The real
// quayd, quayd-spool, quayd-output stand-in and quayd-jobs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/program_run.h"
#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::kQuaydPrintPort;
using nptest::kQuaydStatusPort;
using nptest::kRoadBin;
using nptest::QuaydProcess;

// The longest any wait in these tests lasts, whether it polls a log, polls quayd-jobs or polls the
// FIFO for data.
constexpr int kSlowMs = 60000;

// True once some line of quayd's output matches `prefix` under lines_of, checking again for up to
// kSlowMs; false if none appears in that time.
bool logged(const QuaydProcess &quayd, const std::string &prefix) {
    return nptest::eventually([&] { return !nptest::lines_of(quayd.output(), prefix).empty(); }, kSlowMs);
}

// quayd-jobs's printers' table: printer -> "DELIVERY WAITING".
std::map<std::string, std::string> deliveries() {
    // Runs quayd-jobs once. Only the rows between the header and the first empty line are read, so
    // any later table is ignored.
    nptest::ProgramRun run = nptest::run_program({nptest::quayd_jobs_program()});
    std::map<std::string, std::string> printers;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);  // the header
    std::smatch m;
    while (std::getline(lines, line) && !line.empty()) {
        // The greedy middle group ends on a non-space, so spaces before the count are dropped. For
        // example, "lp2   waiting for the device   1" gives lp2 -> "waiting for the device 1".
        // Rows that do not match are skipped.
        if (std::regex_match(line, m, std::regex("([^ ]+) +(.*[^ ]) +([0-9]+)"))) {
            printers[m[1]] = m[2].str() + " " + m[3].str();
        }
    }
    return printers;
}

class netprintLogTie : public ::testing::Test {
protected:
    // Each test starts from freshly installed programs in kRoadBin with /tmp/lp1.out as the output
    // target, and stops there if that fails.
    void SetUp() override { ASSERT_TRUE(nptest::set_up_road(kRoadBin, "/tmp/lp1.out")); }
};

TEST_F(netprintLogTie, StartAndStopLinesFrameTheRun) {
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\nlp2 /tmp/lp2.out A4\n"));
    QuaydProcess quayd(kRoadBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    EXPECT_EQ(quayd.terminate(), 0);
    std::vector<std::string> log = nptest::lines_of(quayd.output(), "quayd: ");
    // Exactly two lines: quayd itself logs nothing else between start and stop in a run with no
    // clients.
    ASSERT_EQ(log.size(), 2u) << quayd.output();
    EXPECT_TRUE(std::regex_match(
        log[0],
        std::regex("quayd: started: version [0-9.]+, print port 22222, status port 22223, 2 printers: "
                   "lp1 lp2")))
        << log[0];
    EXPECT_EQ(log[1], "quayd: stopped on SIGTERM");
}

TEST_F(netprintLogTie, KilledHandlerLeavesATrace) {
    QuaydProcess quayd(kRoadBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    nptest::Client client(kQuaydPrintPort, "127.0.0.7");
    ASSERT_TRUE(client.connected());
    std::vector<pid_t> handlers;
    // handlers is assigned inside the check, so once exactly one quayd-spool child is seen,
    // handlers[0] is its pid.
    ASSERT_TRUE(nptest::eventually(
        [&] { return (handlers = nptest::children_of(quayd.pid(), "quayd-spool")).size() == 1; }, kSlowMs));
    ASSERT_EQ(kill(handlers[0], SIGKILL), 0);
    EXPECT_TRUE(logged(quayd, "quayd: quayd-spool serving 127.0.0.7 was killed by signal 9"))
        << quayd.output();
    EXPECT_EQ(quayd.terminate(), 0);
}

TEST_F(netprintLogTie, EveryRefusalCarriesItsCause) {
    // lp1's device is missing: its first job stays first, and the list is
    // filled up to the cap behind it.
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/nodev/lp1 A4\nq1 office-queue\n"));
    // mkdir fails on an existing directory, so the spool starts empty apart from what is written
    // here.
    ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
    ASSERT_EQ(mkdir("/var/spool/quayd/lp1", 0700), 0);
    ASSERT_TRUE(nptest::write_file("/var/spool/quayd/lp1/First1", "waits"));
    std::string list = "/var/spool/quayd/lp1/First1\n";
    // The list totals 1000 lines: First1 followed by 999 entries whose names repeat every ten
    // (Other1 to Other9, then Other0).
    for (int i = 1; i < 1000; ++i) list += "/var/spool/quayd/lp1/Other" + std::to_string(i % 10) + "\n";
    ASSERT_TRUE(nptest::write_file("/var/spool/quayd/lp1/quayd-job-list", list));
    QuaydProcess quayd(kRoadBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();

    const struct {
        const char *printer;
        int status;
        const char *cause;
    } cases[] = {
        {"nosuch", 0x0406, "no such printer is configured"},
        {"q1", 0x0406, "the printer is a CUPS queue, which takes no network jobs"},
        {"lp1", 0x0507, "the printer has its fill of waiting jobs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printer);
        // Each printer refuses the same small job. The expected log line is formatted with %04x,
        // so status 0x0406 appears as "0x0406", and it reports 0 bytes stored because a refusal
        // keeps nothing.
        EXPECT_EQ(nptest::print_job_status(c.printer, "refused"), c.status);
        char line[256];
        std::snprintf(line, sizeof line,
                      "quayd-spool: 127.0.0.1 %s Print-Job status 0x%04x, 0 bytes stored: %s", c.printer,
                      static_cast<unsigned>(c.status), c.cause);
        EXPECT_TRUE(logged(quayd, line)) << quayd.output();
    }
    EXPECT_EQ(quayd.terminate(), 0);
}

TEST_F(netprintLogTie, StalledDeliveryIsLoggedAndEachPrintersDeliveryIsShown) {
    // lp1: a printer that stopped reading (a FIFO nobody reads yet); lp2: a
    // device that is not there. Time runs 60 times as fast in quayd-output,
    // so that its stall limit passes in about a second.
    const std::string device = "/tmp/stuck";
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    // Opening the read end with O_NONBLOCK returns at once. Because this reader is open,
    // quayd-output can open /tmp/stuck for writing, yet nothing is read from it, so its writes
    // stop once the pipe is full.
    int reader = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 " + device + " A4\nlp2 /tmp/nodev/lp2 A4\n"));
    // Together with NETPRINT_FAULT_DIVISOR=60 this scales quayd-output's clock, so the "60 s" in
    // the stall line takes about one real second.
    std::vector<std::string> env = nptest::fault_env("clock-scale");
    env.push_back("NETPRINT_FAULT_DIVISOR=60");
    QuaydProcess quayd(kRoadBin, "/tmp", env);
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    ASSERT_TRUE(nptest::eventually(
        [] {
            // Both printers are idle with nothing waiting before any job, so the later states come
            // only from the two jobs below.
            return deliveries() == std::map<std::string, std::string>{{"lp1", "idle 0"}, {"lp2", "idle 0"}};
        },
        kSlowMs))
        << nptest::run_program({nptest::quayd_jobs_program()}).out;

    // 1 << 20 is 1048576 bytes, far more than a pipe buffer holds, so the delivery to lp1 cannot
    // finish until the FIFO is read.
    const std::string document(1 << 20, 'x');
    ASSERT_EQ(nptest::print_job_status("lp1", document), 0);
    ASSERT_EQ(nptest::print_job_status("lp2", "no device"), 0);
    ASSERT_TRUE(logged(quayd, "quayd-output: lp1: delivery of lp1/")) << quayd.output();
    std::string stalled = nptest::lines_of(quayd.output(), "quayd-output: lp1: delivery of lp1/")[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        stalled, m,
        std::regex(
            "quayd-output: lp1: delivery of (lp1/[A-Za-z0-9]{6}) stalled: /tmp/stuck has taken no data "
            "for 60 s")))
        << stalled;
    // The spool name is "lp1/" followed by six letters or digits, as captured by the regex above.
    const std::string name = m[1];
    // The same name as quayd-spool stored it under.
    EXPECT_EQ(nptest::lines_of(quayd.output(),
                               "quayd-spool: 127.0.0.1 lp1 Print-Job status 0x0000, 1048576 bytes "
                               "stored as " +
                                   name)
                  .size(),
              1u)
        << quayd.output();
    EXPECT_TRUE(nptest::eventually(
        [] {
            return deliveries() == std::map<std::string, std::string>{{"lp1", "stalled 1"},
                                                                      {"lp2", "waiting for the device 1"}};
        },
        kSlowMs))
        << nptest::run_program({nptest::quayd_jobs_program()}).out;

    // The printer reads again: the delivery goes on and ends.
    std::string got;
    while (got.size() < document.size()) {
        pollfd in = {reader, POLLIN, 0};
        // Each round waits up to kSlowMs for data. A read on the non-blocking FIFO can return -1
        // with nothing to read; such rounds add nothing, and the loop goes on until every byte has
        // arrived.
        ASSERT_EQ(poll(&in, 1, kSlowMs), 1) << got.size();
        char buf[65536];
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(logged(quayd, "quayd-output: lp1: delivered " + name + " to /tmp/stuck, 1048576 bytes"))
        << quayd.output();
    // Exactly these three lp1 lines, in this order: the stall, the resumption, then the delivery
    // with its full byte count.
    EXPECT_EQ(
        nptest::lines_of(quayd.output(), "quayd-output: lp1: "),
        (std::vector<std::string>{stalled, "quayd-output: lp1: delivery of " + name + " goes on",
                                  "quayd-output: lp1: delivered " + name + " to /tmp/stuck, 1048576 bytes"}));
    // With the one job delivered, lp1 returns to idle with 0 waiting.
    EXPECT_TRUE(nptest::eventually([] { return deliveries()["lp1"] == "idle 0"; }, kSlowMs));
    EXPECT_EQ(quayd.terminate(), 0);
    close(reader);
}

}  // namespace
