// quayd-output against printers that do not take data: one that stopped
// reading must not hold up SIGTERM (as "systemctl stop" sends it to every
// process of the service), and one whose writes fail is tried again less
// and less often, logged once. The real quayd, quayd-spool and stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::kQuaydPrintPort;
using nptest::kQuaydStatusPort;
using nptest::kRoadBin;
using nptest::QuaydProcess;

const std::string kList = "/var/spool/quayd/lp1/quayd-job-list";
constexpr int kSlowMs = 60000;

// Bytes waiting to be read from `fd`.
bool ioctl_fionread(int fd, int *queued) { return ioctl(fd, FIONREAD, queued) == 0; }

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

class netprintOutputStop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nptest::set_up_road(kRoadBin, "/tmp/lp1.out")); }
};

TEST_F(netprintOutputStop, StuckPrinterDoesNotHoldUpSigterm) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPpollSignal;
    // A printer that stopped reading: a FIFO whose reader never reads.
    const std::string device = "/tmp/stuck";
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    int reader = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 " + device + " A4\n"));
    QuaydProcess quayd(kRoadBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    ASSERT_TRUE(nptest::eventually([&] { return nptest::outputs_of(quayd).size() == 1; }, kSlowMs));
    pid_t output = nptest::outputs_of(quayd)["lp1"];
    ASSERT_GT(output, 0);  // never kill(0): the test's own process group

    // Far more than the FIFO holds: the delivery is stuck once it is full.
    ASSERT_EQ(nptest::print_job_status("lp1", std::string(1 << 20, 'x')), 0);
    ASSERT_TRUE(nptest::eventually(
        [&] {
            int queued = 0;
            return ioctl_fionread(reader, &queued) && queued >= 65536;
        },
        kSlowMs));
    // quayd leaves its children running when it stops; the output program
    // is then the test's to end, as systemd ends it.
    ASSERT_EQ(quayd.terminate(), 0);
    long long sent = now_ms();
    ASSERT_EQ(kill(output, SIGTERM), 0);
    EXPECT_EQ(nptest::wait_child(output, kSlowMs), 0);
    EXPECT_LT(now_ms() - sent, 1000);
    close(reader);
    // The job was not delivered: it waits for the next run, whole.
    std::vector<std::string> jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(nptest::read_file(jobs[0]).size(), 1u << 20);
}

TEST_F(netprintOutputStop, FailingWritesAreTriedAgainLessAndLessOftenAndLoggedOnce) {
    const std::string opens = "/tmp/opens";
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/full A4\n"));
    std::vector<std::string> env = nptest::fault_env("open-log");
    env.push_back("NETPRINT_FAULT_TARGET=/dev/full");
    env.push_back("NETPRINT_FAULT_RECORD=" + opens);
    QuaydProcess quayd(kRoadBin, "/tmp", env);
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    ASSERT_EQ(nptest::print_job_status("lp1", "never fits"), 0);

    ASSERT_TRUE(nptest::eventually([&] { return nptest::read_lines(opens).size() >= 5; }, kSlowMs));
    // After the first failure: twice the poll interval.
    EXPECT_EQ(nptest::short_waits(opens, 5, 2LL * 100), "");
    EXPECT_EQ(nptest::lines_of(quayd.output(), "quayd-output: "),
              std::vector<std::string>{
                  "quayd-output: lp1: cannot write to /dev/full: No space left on device; trying again"});
    EXPECT_EQ(nptest::read_lines(kList).size(), 1u);
    EXPECT_EQ(quayd.terminate(), 0);
}

}  // namespace
