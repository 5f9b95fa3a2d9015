// No job out of sight, as quayd meets the spool: partial documents that a
// quayd-spool left unlisted are removed at start-up (never one being
// written or listed), and a reload that removes a printer counts the jobs
// it leaves behind. The real quayd and stand-ins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::kQuaydPrintPort;
using nptest::kQuaydStatusPort;
using nptest::kRoadBin;
using nptest::QuaydProcess;

const std::string kRoot = "/var/spool/quayd";
// This bounds each wait for the daemon to listen and each eventually() poll.
constexpr int kSlowMs = 60000;

// A spool file of `contents`, 0600, last changed `age` seconds ago.
bool plant(const std::string &path, const std::string &contents, long age) {
    if (!nptest::write_file(path, contents) || chmod(path.c_str(), 0600) != 0) return false;
    // The same age is set for both the access and the modification time. An age of 3600 puts a
    // file well outside the 30 s window that the daemon reports, while an age of 0 keeps it
    // inside.
    timespec then[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
    return utimensat(AT_FDCWD, path.c_str(), then, 0) == 0;
}

class netprintSpoolSweep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nptest::set_up_road(kRoadBin, "/tmp/lp1.out"));
        // The root is created here with mode 0700, so each test starts without a spool directory.
        // mkdir fails if one is already there.
        ASSERT_EQ(mkdir(kRoot.c_str(), 0700), 0);
    }
};

TEST_F(netprintSpoolSweep, PartialDocumentsNoListNamesAreRemovedAtStartUp) {
    // lp1's device is missing: its listed job stays listed.
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/nodev/lp1 A4\n"));
    // No printer in the file is called "gone", but its directory is still swept, and the log names
    // it.
    for (const char *dir : {"/lp1", "/gone"}) ASSERT_EQ(mkdir((kRoot + dir).c_str(), 0700), 0);
    const std::string listed = kRoot + "/lp1/Listd1";
    ASSERT_TRUE(plant(listed, "a listed job", 3600));
    ASSERT_TRUE(plant(kRoot + "/lp1/quayd-job-list", listed + "\n", 3600));
    // Each partial holds "cut off", which is 7 bytes. That gives 14 bytes for the two in lp1 and 7
    // bytes for the one in gone.
    const std::string old_partials[] = {kRoot + "/lp1/Part01", kRoot + "/lp1/Part02", kRoot + "/gone/Part03"};
    for (const std::string &p : old_partials) ASSERT_TRUE(plant(p, "cut off", 3600));
    const std::string fresh = kRoot + "/lp1/Fresh1";        // may still be listed in a moment
    const std::string writing = kRoot + "/lp1/Write1";      // its writer holds its flock
    const std::string not_document = kRoot + "/lp1/notes";  // not a document's name
    ASSERT_TRUE(plant(fresh, "just now", 0));
    ASSERT_TRUE(plant(writing, "being written", 3600));
    ASSERT_TRUE(plant(not_document, "someone's", 3600));
    // The exclusive flock is held until the end of the test, so the sweep meets Write1 as a
    // document being written even though it is an hour old.
    int writer = open(writing.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    QuaydProcess quayd(kRoadBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    for (const std::string &p : old_partials) EXPECT_FALSE(nptest::exists(p)) << p;
    // The listed job stays, and so do the fresh document, the locked one and the file whose name
    // is not a document's.
    for (const std::string &p : {listed, fresh, writing, not_document}) EXPECT_TRUE(nptest::exists(p)) << p;
    EXPECT_EQ(nptest::read_lines(kRoot + "/lp1/quayd-job-list"), std::vector<std::string>{listed});
    std::vector<std::string> log = nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: ");
    // The log reports gone before lp1. The count of 2 kept in lp1 is Fresh1 and Write1: notes is
    // not counted, and Listd1 is listed.
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "quayd: gone: removed 1 partial document that no job list names (7 bytes; a quayd-spool "
                  "ended before it was stored)",
                  "quayd: lp1: removed 2 partial documents that no job list names (14 bytes; a quayd-spool "
                  "ended before it was stored)",
                  "quayd: lp1: 2 unlisted documents kept: being stored or changed within 30 s"}));
    EXPECT_EQ(quayd.terminate(), 0);
    // The lock is released only after quayd has stopped.
    close(writer);
}

TEST_F(netprintSpoolSweep, ReloadThatRemovesAPrinterCountsTheJobsLeftBehind) {
    // lp2's device is missing, so both jobs sent to it stay on its list.
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\nlp2 /tmp/nodev/lp2 A4\n"));
    QuaydProcess quayd(kRoadBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd.output();
    ASSERT_EQ(nptest::print_job_status("lp2", "first"), 0);
    ASSERT_EQ(nptest::print_job_status("lp2", "second"), 0);

    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\n"));
    // The reload runs on a file that no longer names lp2.
    ASSERT_EQ(kill(quayd.pid(), SIGHUP), 0);
    const std::string removed =
        "quayd: reload: printer lp2 removed; 2 jobs are left in its spool directory (quayd-jobs lp2)";
    ASSERT_TRUE(
        nptest::eventually([&] { return !nptest::lines_of(quayd.output(), removed).empty(); }, kSlowMs))
        << quayd.output();
    // Removing the printer leaves its spool untouched: both lines are still on its list.
    EXPECT_EQ(nptest::read_lines(kRoot + "/lp2/quayd-job-list").size(), 2u);
    EXPECT_EQ(quayd.terminate(), 0);
}

}  // namespace
