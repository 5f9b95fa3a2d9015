// Stock CUPS clients, unmodified, print through the real quayd: a private
// cupsd with raw queues on ipp://127.0.0.1:22222/printers/NAME sends jobs with
// lp through CUPS's own ipp backend; quayd-spool stores them and the
// quayd-output stand-in delivers them to the printer's path entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "tests/common/privateCups.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kBin = "/tmp/bin";
const std::string kTarget = "/tmp/printer.out";
const std::string kCupsDir = "/tmp/scratch/cups";
const std::string kList = "/var/spool/quayd/lp1/quayd-job-list";

// The job id of "request id is QUEUE-N (1 file(s))"; 0 when there is none.
int request_id(const std::string &lp_out) {
    std::size_t dash = lp_out.rfind('-', lp_out.find(" ("));
    return dash == std::string::npos ? 0 : std::atoi(lp_out.c_str() + dash + 1);
}

class netprintCupsQueue : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/cupsd", X_OK) != 0) GTEST_SKIP() << "no cupsd (package cups)";
        ASSERT_TRUE(nptest::set_up_road(kBin, kTarget));
        quayd_ = std::make_unique<nptest::QuaydProcess>(kBin, "/tmp");
        ASSERT_TRUE(quayd_->wait_listening(22222, 22223)) << quayd_->output();

        ASSERT_EQ(mkdir("/tmp/scratch", 0755), 0);
        ASSERT_EQ(mkdir(kCupsDir.c_str(), 0755), 0);
        PrivateCupsOptions options;
        options.systemBackends = {"ipp"};
        ASSERT_TRUE(cups_.start(options)) << cups_.errorLog();
    }

    // A raw queue (no PPD, so no filter) on the service's printer `name`.
    void add_queue(const std::string &queue, const std::string &name) {
        CupsCommandResult added =
            cups_.run({"lpadmin", "-p", queue, "-E", "-v", "ipp://127.0.0.1:22222/printers/" + name});
        ASSERT_EQ(added.status, 0) << added.err;
    }

    int print(const std::string &queue, const std::string &file) {
        CupsCommandResult sent = cups_.run({"lp", "-d", queue, file});
        EXPECT_EQ(sent.status, 0) << sent.err;
        return request_id(sent.out);
    }

    std::unique_ptr<nptest::QuaydProcess> quayd_;
    PrivateCups cups_{kCupsDir};
};

TEST_F(netprintCupsQueue, LpJobsArriveByteForByteAndComplete) {
    add_queue("q", "lp1");
    std::string postscript =
        "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
        "/Helvetica findfont 24 scalefont setfont\n72 720 moveto (Zorvane) show\n"
        "showpage\n%%EOF\n";
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a plain text job\n";
    std::string binary;
    for (int i = 0; i < (1 << 20); ++i) binary += static_cast<char>((i * 2654435761u) >> 24);
    const std::vector<std::pair<std::string, std::string>> files = {{"/tmp/scratch/job.ps", postscript},
                                                                    {"/tmp/scratch/job.txt", text},
                                                                    {"/tmp/scratch/job.bin", binary}};

    std::string delivered;
    for (const auto &f : files) {
        SCOPED_TRACE(f.first);
        ASSERT_TRUE(nptest::write_file(f.first, f.second));
        chmod(f.first.c_str(), 0644);
        int id = print("q", f.first);
        ASSERT_GT(id, 0);
        delivered += f.second;
        EXPECT_TRUE(PrivateCups::pollUntil(
            [&] { return nptest::read_file(kTarget).size() >= delivered.size(); }, 60000))
            << cups_.errorLog();
        EXPECT_TRUE(nptest::read_file(kTarget) == delivered) << "delivered bytes differ";
        EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups_.jobState(id) == "completed"; }, 60000))
            << cups_.jobState(id) << "\n"
            << cups_.errorLog();
    }
    EXPECT_TRUE(
        nptest::eventually([] { return nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list").empty(); }));
}

// The service answers a job for a printer it does not serve with
// client-error-not-found: CUPS never reports it completed.
TEST_F(netprintCupsQueue, QueueOnAPrinterNotServedNeverCompletes) {
    add_queue("elsewhere", "nosuch");
    ASSERT_TRUE(nptest::write_file("/tmp/scratch/job.txt", "not for this service\n"));
    chmod("/tmp/scratch/job.txt", 0644);
    int id = print("elsewhere", "/tmp/scratch/job.txt");
    ASSERT_GT(id, 0);
    // The backend reports the refusal and the scheduler stops the queue.
    EXPECT_TRUE(PrivateCups::pollUntil(
        [&] {
            return cups_.run({"lpstat", "-p", "elsewhere"}).out.find("disabled") != std::string::npos;
        },
        60000))
        << cups_.errorLog();
    EXPECT_NE(cups_.jobState(id), "completed");
    EXPECT_EQ(nptest::read_file(kTarget), "");
    EXPECT_FALSE(nptest::exists("/var/spool/quayd/nosuch"));
}

// What can be read from the FIFO now, without waiting for a writer.
std::string drain(int fifo) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fifo, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// A printer with its fill of waiting jobs answers the next one busy. CUPS's
// ipp backend takes that as "try again": it waits and sends the job again
// on the same connection, and the job completes once a waiting job has been
// delivered; the queue is never stopped.
TEST_F(netprintCupsQueue, JobRefusedForTheCapIsRetriedAndCompletes) {
    add_queue("q", "lp1");
    // The device is a FIFO nobody reads yet: quayd-output waits on it with
    // the first job, and the list stays full.
    ASSERT_EQ(unlink(kTarget.c_str()), 0);
    ASSERT_EQ(mkfifo(kTarget.c_str(), 0600), 0);
    {
        nptest::Client client(22222);
        nptest::HttpReply reply;
        ASSERT_TRUE(client.send(
            nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, 1, "", "waiting job\n"))));
        ASSERT_TRUE(client.read_reply(&reply));
        ASSERT_EQ(reply.body.substr(2, 2), std::string("\0\0", 2));
    }
    // The rest of the cap: lines that name no document, which the output
    // program drops once it gets to them.
    {
        int lock = open((kList + ".lock").c_str(), O_RDONLY);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        std::string filler;
        for (int i = 1; i < netprint::kMaxWaitingJobs; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "/var/spool/quayd/lp1/F%05d\n", i);
            filler += line;
        }
        int list = open(kList.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(list, 0);
        ASSERT_EQ(write(list, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(list);
        close(lock);
    }
    ASSERT_EQ(nptest::read_lines(kList).size(), static_cast<std::size_t>(netprint::kMaxWaitingJobs));

    const std::string document = "job that waited for room\n";
    ASSERT_TRUE(nptest::write_file("/tmp/scratch/job.txt", document));
    chmod("/tmp/scratch/job.txt", 0644);
    int id = print("q", "/tmp/scratch/job.txt");
    ASSERT_GT(id, 0);
    // Refused busy at least once, and the queue goes on.
    ASSERT_TRUE(PrivateCups::pollUntil(
        [&] { return quayd_->output().find("lp1 Print-Job status 0x0507") != std::string::npos; }, 60000))
        << quayd_->output() << cups_.errorLog();
    EXPECT_NE(cups_.jobState(id), "completed");

    // The printer reads: the waiting job goes out, the list drains, and the
    // retried job follows.
    int fifo = open(kTarget.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    std::string got;
    EXPECT_TRUE(PrivateCups::pollUntil(
        [&] {
            got += drain(fifo);
            return got.size() >= std::string("waiting job\n").size() + document.size();
        },
        90000))
        << got << "\n"
        << cups_.errorLog();
    close(fifo);
    EXPECT_EQ(got, "waiting job\n" + document);
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return cups_.jobState(id) == "completed"; }, 60000))
        << cups_.jobState(id) << "\n"
        << cups_.errorLog();
    EXPECT_EQ(cups_.run({"lpstat", "-p", "q"}).out.find("disabled"), std::string::npos) << cups_.errorLog();
    EXPECT_EQ(cups_.errorLog().find("Unable to finish request"), std::string::npos) << cups_.errorLog();
}

}  // namespace
