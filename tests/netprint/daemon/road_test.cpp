// The whole road of a network job: quayd, the real quayd-spool, and the
// quayd-output and quayd-status stand-ins. A Print-Job sent over TCP ends up
// in the printer's target file and off its job list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kBin = "/tmp/bin";
const std::string kTarget = "/tmp/printer.out";

TEST(netprintQuaydRoad, PrintJobIsDeliveredToTheTargetAndLeavesTheList) {
    ASSERT_TRUE(nptest::set_up_road(kBin, kTarget));
    nptest::QuaydProcess quayd(kBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(22222, 22223)) << quayd.output();

    std::string first, second(70000, '\0');
    for (int i = 0; i < 300000; ++i) first += static_cast<char>(i * 31 + (i >> 9));
    nptest::Client client(22222);
    for (const std::string *document : {&first, &second}) {
        ASSERT_TRUE(
            client.send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, 9, "", *document))));
        nptest::HttpReply reply;
        ASSERT_TRUE(client.read_reply(&reply));
        ASSERT_EQ(reply.body.size(), 104u);
        EXPECT_EQ(reply.body.substr(2, 2), std::string("\0\0", 2));  // successful-ok
    }
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget) == first + second; }));
    EXPECT_TRUE(
        nptest::eventually([] { return nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list").empty(); }));
    // Only the list, the locks of the list and of its output program, and
    // what that program is doing stay in the printer's directory.
    EXPECT_EQ(nptest::list_dir("/var/spool/quayd/lp1"),
              (std::vector<std::string>{"quayd-job-list", "quayd-job-list.lock", "quayd-output.lock",
                                        "quayd-output.state"}));

    nptest::Client status(22223);
    ASSERT_TRUE(status.send("lp1\n"));
    EXPECT_EQ(status.read_to_end(), "0\n");
    EXPECT_EQ(quayd.terminate(), 0);

    // The log tells each request and each delivery; the daemon has nothing
    // to report.
    std::string log = quayd.output();
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(log), "quayd: "), std::vector<std::string>{});
    // Each stored document is named as its delivery names it: the lines tie
    // together.
    std::vector<std::string> stored = nptest::lines_of(log, "quayd-spool: ");
    std::vector<std::string> delivered = nptest::lines_of(log, "quayd-output: lp1: delivered ");
    ASSERT_EQ(stored.size(), 2u) << log;
    ASSERT_EQ(delivered.size(), 2u) << log;
    const std::regex store_line(
        "quayd-spool: 127\\.0\\.0\\.1 lp1 Print-Job status 0x0000, ([0-9]+) bytes stored "
        "as (lp1/[A-Za-z0-9]{6})");
    const std::regex deliver_line(
        "quayd-output: lp1: delivered (lp1/[A-Za-z0-9]{6}) to /tmp/printer\\.out, ([0-9]+) "
        "bytes");
    const char *sizes[] = {"300000", "70000"};
    for (std::size_t i = 0; i < 2; ++i) {
        std::smatch s, d;
        ASSERT_TRUE(std::regex_match(stored[i], s, store_line)) << stored[i];
        ASSERT_TRUE(std::regex_match(delivered[i], d, deliver_line)) << delivered[i];
        EXPECT_EQ(s[1], sizes[i]);
        EXPECT_EQ(d[2], sizes[i]);
        EXPECT_EQ(s[2], d[1]);
    }
    EXPECT_EQ(nptest::lines_of(log, "quayd-output: ").size(), 2u) << log;
}

}  // namespace
