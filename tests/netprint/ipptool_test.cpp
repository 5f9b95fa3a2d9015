// A real IPP client, Debian's ipptool, talks to quayd-spool on loopback
// through the accept-and-exec harness.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

// Three ipptool tests run in order on one printer URI, with $uri and $filename filled in by
// ipptool from the command line. The Get-Job-Attributes test only checks its status.
const char kTests[] = R"({
  NAME "Get-Printer-Attributes"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes all
  STATUS successful-ok
  EXPECT printer-state OF-TYPE enum WITH-VALUE 3
  EXPECT printer-state-reasons OF-TYPE keyword WITH-VALUE none
  EXPECT printer-is-accepting-jobs OF-TYPE boolean WITH-VALUE true
  EXPECT charset-supported OF-TYPE charset WITH-VALUE utf-8
  EXPECT copies-supported OF-TYPE rangeOfInteger WITH-VALUE 1-9999
  EXPECT document-format-supported WITH-VALUE application/octet-stream
}
{
  NAME "Print-Job"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name tester
  ATTR name job-name ipptool-job
  ATTR mimeMediaType document-format application/octet-stream
  GROUP job-attributes-tag
  ATTR integer copies 1
  FILE $filename
  STATUS successful-ok
}
{
  NAME "Get-Job-Attributes"
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id 1
  STATUS successful-ok
}
)";

// The harness serving quayd-spool on a free loopback port.
class Harness {
public:
    // The child's standard output goes into the pipe, and the helper is asked for port "0". The
    // parent then takes the port from the helper's first output. If pipe fails the port stays 0.
    // If fork fails, the read sees end of input at once, because the parent held the only write
    // end, so the port is again 0.
    Harness() {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(NETPRINT_ACCEPT_EXEC, "netprint_accept_exec", "0", nptest::spool_program(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char buf[32] = {};
        ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        // atoi stops at the first non-digit, so "41234\n" gives 41234. Text that does not arrive
        // in this single read is not waited for.
        port_ = n > 0 ? std::atoi(buf) : 0;
    }
    // SIGTERM ends the harness, and waitpid reaps it so no zombie outlives the test.
    ~Harness() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// mkdir must succeed, so the spool root must not exist yet. The document starts with "%!PS\n"
// followed by 100000 computed bytes, which include NULs and every byte value.
TEST(netprintIpptool, PrintsAndQueriesOverContentLength) {
    ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/usb/lp0 A4 office\n"));
    std::string document = "%!PS\n";
    for (int i = 0; i < 100000; ++i) document += static_cast<char>(i * 31 + (i >> 7));
    ASSERT_TRUE(nptest::write_file("/tmp/document.bin", document));
    ASSERT_TRUE(nptest::write_file("/tmp/quayd.test", kTests));

    Harness harness;
    ASSERT_GT(harness.port(), 0);
    const std::string command =
        "ipptool -L -T 10 -t -f /tmp/document.bin ipp://127.0.0.1:" + std::to_string(harness.port()) +
        "/printers/lp1 /tmp/quayd.test > /tmp/ipptool.out 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << nptest::read_file("/tmp/ipptool.out");

    // The job list holds one stored document path per line, and this run must have added exactly
    // one.
    auto jobs = nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list");
    ASSERT_EQ(jobs.size(), 1u) << nptest::read_file("/tmp/ipptool.out");
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both 100 KB documents.
    EXPECT_TRUE(nptest::read_file(jobs[0]) == document) << "stored document differs";
}

// Debian's stock print-job.test, unmodified, in every transfer mode ipptool
// has: the document is stored byte for byte. Its job-id and job-uri
// expectations fail, as the service reports no job; the status passes. A
// printer the service does not serve is reported as not found, and ipptool
// ends.
TEST(netprintIpptool, StockPrintJobTestStoresTheDocument) {
    ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/usb/lp0 A4 office\n"));
    std::string document;
    for (int i = 0; i < 300000; ++i) document += static_cast<char>(i * 7 + (i >> 11));
    ASSERT_TRUE(nptest::write_file("/tmp/document.bin", document));
    Harness harness;
    ASSERT_GT(harness.port(), 0);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(harness.port()) + "/printers/";
    const struct {
        const char *what;
        const char *options;
        const char *printer;
        const char *status;
    } cases[] = {
        {"default transfer", "", "lp1", "successful-ok"},
        {"chunked", "-C", "lp1", "successful-ok"},
        {"Content-Length", "-L", "lp1", "successful-ok"},
        {"printer not served, chunked", "-C", "lp7", "client-error-not-found"},
        {"printer not served, Content-Length", "-L", "lp7", "client-error-not-found"},
    };
    // One harness serves every case, so the lp1 job list keeps growing. It is expected to hold one
    // line per successful case so far, and not-found cases must add none.
    std::size_t stored = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string command = std::string("ipptool ") + c.options + " -T 10 -t -f /tmp/document.bin " +
                                    uri + c.printer +
                                    " /usr/share/cups/ipptool/print-job.test > /tmp/ipptool.out 2>&1";
        int status = std::system(command.c_str());
        const std::string out = nptest::read_file("/tmp/ipptool.out");
        EXPECT_TRUE(WIFEXITED(status)) << out;
        // The trailing space keeps "successful-ok" from matching longer status names such as
        // "successful-ok-ignored-or-substituted-attributes".
        EXPECT_NE(out.find(std::string("status-code = ") + c.status + " "), std::string::npos) << out;
        // Only the STATUS expectation must pass. The job-id and job-uri expectations fail, so the
        // exit code is not checked, only that ipptool exited.
        EXPECT_EQ(out.find("EXPECTED: STATUS " + std::string(c.status)), std::string::npos) << out;
        if (std::string(c.status) == "successful-ok") ++stored;
        auto jobs = nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list");
        ASSERT_EQ(jobs.size(), stored) << out;
        // The last line is checked, which after a not-found case is still the previous lp1 job.
        EXPECT_TRUE(nptest::read_file(jobs.back()) == document) << "stored document differs";
    }
    // A printer that is not served never gets a spool directory.
    EXPECT_FALSE(nptest::exists("/var/spool/quayd/lp7"));
}

}  // namespace
