// The check before load and the reload as an administrator runs them:
// "quayd -t", a reload of a file with a fault (refused, the printers kept),
// and a changed device that takes effect once the current job is out. The
// real quayd, quayd-spool and quayd-output stand-in throughout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/program_run.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::kQuaydPrintPort;
using nptest::kQuaydStatusPort;
using nptest::kRoadBin;
using nptest::QuaydProcess;

const std::string kConf = "/etc/quayd.conf";
constexpr int kSlowMs = 60000;

bool logged(const QuaydProcess &quayd, const std::string &line) {
    return nptest::eventually([&] { return !nptest::lines_of(quayd.output(), line).empty(); }, kSlowMs);
}

class netprintQuaydReload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nptest::set_up_road(kRoadBin, "/tmp/lp1.out")); }

    static std::unique_ptr<QuaydProcess> start() {
        auto quayd = std::make_unique<QuaydProcess>(kRoadBin, "/tmp");
        EXPECT_TRUE(quayd->wait_listening(kQuaydPrintPort, kQuaydStatusPort, kSlowMs)) << quayd->output();
        return quayd;
    }
};

TEST_F(netprintQuaydReload, CheckNamesTheLinesThatEndTheListAndFailsOnThem) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string file;
        int status;
        std::string out, err;
    } cases[] = {
        {"a good file",
         {"-t"},
         "# printers\noffice /dev/usb/lp0 A4 second floor\nlab queue-b\n",
         0,
         "office /dev/usb/lp0 A4\nlab queue queue-b\n",
         "quayd: /etc/quayd.conf: test passed: 2 printers\n"},
        {"an empty line at line 2",
         {"-t"},
         "office /dev/a A4\n\nlab /dev/b A4\nx /dev/c A4\ny q\n",
         1,
         "office /dev/a A4\n",
         "quayd: /etc/quayd.conf: line 2: empty line: the 3 printers below it are ignored\n"
         "quayd: /etc/quayd.conf: test failed: 1 fault\n"},
        {"a file given to it",
         {"-t", "/tmp/other.conf"},
         "a /dev/a\n",
         1,
         "",
         "quayd: /tmp/other.conf: line 1: a device without the field that must follow it (such as the paper "
         "size): this printer is not served\nquayd: /tmp/other.conf: test failed: 1 fault\n"},
        {"no file",
         {"-t", "/tmp/none.conf"},
         "",
         1,
         "",
         "quayd: cannot read /tmp/none.conf: No such file or directory\n"},
        {"not a command line it takes", {"-x"}, "", 2, "", "Usage: quayd\n       quayd -t [FILE]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.args.size() > 1 ? c.args[1] : kConf;
        if (!c.file.empty()) {
            ASSERT_TRUE(nptest::write_file(path, c.file));
        }
        std::vector<std::string> argv = {nptest::quayd_program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        nptest::ProgramRun run = nptest::run_program(argv);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // It only reads: no spool, no port.
    EXPECT_FALSE(nptest::exists("/var/spool/quayd"));
}

TEST_F(netprintQuaydReload, FileWithAnEmptyLineAtLineTwoIsRefusedAndThePrintersKept) {
    std::string three;
    for (const char *p : {"lp1", "lp2", "lp3"}) {
        ASSERT_TRUE(nptest::write_file(std::string("/tmp/") + p + ".out", ""));
        three += std::string(p) + " /tmp/" + p + ".out A4\n";
    }
    ASSERT_TRUE(nptest::write_file(kConf, three));
    auto quayd = start();
    ASSERT_TRUE(nptest::eventually([&] { return nptest::outputs_of(*quayd).size() == 3; }, kSlowMs));
    std::map<std::string, pid_t> before = nptest::outputs_of(*quayd);

    // One stray line, and a printer added below it.
    ASSERT_TRUE(nptest::write_file(kConf,
                                   "lp1 /tmp/lp1.out A4\n\nlp2 /tmp/lp2.out A4\nlp3 /tmp/lp3.out A4\n"
                                   "lp4 /tmp/lp4.out A4\n"));
    EXPECT_EQ(nptest::run_program({nptest::quayd_program(), "-t"}).status, 1);
    ASSERT_EQ(kill(quayd->pid(), SIGHUP), 0);
    ASSERT_TRUE(logged(*quayd, "quayd: reload: printers unchanged")) << quayd->output();
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: "),
              (std::vector<std::string>{
                  "quayd: /etc/quayd.conf: line 2: empty line: the 3 printers below it are ignored",
                  "quayd: reload: printers unchanged"}));
    EXPECT_EQ(nptest::outputs_of(*quayd), before);
    // The printers below the line are still served.
    ASSERT_EQ(nptest::print_job_status("lp3", "still served"), 0);
    EXPECT_TRUE(
        nptest::eventually([] { return nptest::read_file("/tmp/lp3.out") == "still served"; }, kSlowMs));
    EXPECT_EQ(nptest::print_job_status("lp4", "not yet a printer"), 0x0406);
    EXPECT_EQ(quayd->terminate(), 0);
}

TEST_F(netprintQuaydReload, ChangedDeviceTakesEffectOnceTheCurrentJobIsOut) {
    // The old device is a FIFO that the test reads only when it chooses:
    // the job sent to it stays in progress meanwhile.
    const std::string old_device = "/tmp/old-device";
    const std::string new_device = "/tmp/new-device";
    ASSERT_EQ(mkfifo(old_device.c_str(), 0600), 0);
    int reader = open(old_device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(nptest::write_file(new_device, ""));
    ASSERT_TRUE(nptest::write_file(kConf, "lp1 " + old_device + " A4\n"));
    auto quayd = start();
    ASSERT_TRUE(nptest::eventually([&] { return nptest::outputs_of(*quayd).size() == 1; }, kSlowMs));
    pid_t first_output = nptest::outputs_of(*quayd)["lp1"];

    // Larger than a pipe holds: the delivery waits on the device.
    std::string first_job(1 << 20, 'a');
    ASSERT_EQ(nptest::print_job_status("lp1", first_job), 0);
    pollfd pfd = {reader, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, kSlowMs), 1);

    ASSERT_TRUE(nptest::write_file(kConf, "lp1 " + new_device + " A4\n"));
    ASSERT_EQ(kill(quayd->pid(), SIGHUP), 0);
    ASSERT_TRUE(logged(*quayd, "quayd: reloaded /etc/quayd.conf: 1 printer, 0 added, 0 removed, 1 changed"))
        << quayd->output();
    // Acknowledged after the reload: for the new device.
    ASSERT_EQ(nptest::print_job_status("lp1", "second job"), 0);
    EXPECT_EQ(nptest::outputs_of(*quayd)["lp1"], first_output);  // still delivering the first job

    // The first job goes out whole to the old device, which is then let go.
    std::string got;
    for (;;) {
        pollfd in = {reader, POLLIN, 0};
        ASSERT_EQ(poll(&in, 1, kSlowMs), 1) << got.size();
        char buf[65536];
        ssize_t n = read(reader, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    close(reader);
    EXPECT_TRUE(got == first_job) << got.size();
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(new_device) == "second job"; }, kSlowMs));
    // The daemon logs the new start just after it, maybe after the first
    // delivery on a loaded machine.
    ASSERT_TRUE(logged(*quayd, "quayd: quayd-output for lp1 ended")) << quayd->output();
    EXPECT_NE(nptest::outputs_of(*quayd)["lp1"], first_output);
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: "),
              (std::vector<std::string>{
                  "quayd: reload: printer lp1 changed from /tmp/old-device A4 to /tmp/new-device A4; its "
                  "quayd-output starts again after its current job",
                  "quayd: reloaded /etc/quayd.conf: 1 printer, 0 added, 0 removed, 1 changed",
                  "quayd: quayd-output for lp1 ended with status 0; started again for /tmp/new-device A4"}));
    EXPECT_EQ(quayd->terminate(), 0);
}

}  // namespace
