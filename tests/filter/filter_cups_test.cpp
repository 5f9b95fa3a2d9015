// pstozorvaneopvp on the CUPS road: a private cupsd with queues made from
// the sample PPD (its vector driver named by the path of the built
// libzorvane-opvp.so), CUPS's own pstops, pdftopdf, pdftops and texttopdf
// before the filter, and echousb on the printer emulator after it. The
// printer data are the driver's text records, one PAGE record a page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"
#include "tests/common/emulation.h"
#include "tests/common/privateCups.h"
#include "tests/common/sandboxPlaces.h"

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";
// CUPS's filters that bring PostScript, PDF and text to PostScript.
const std::vector<std::string> kSystemFilters = {"pstops", "pdftopdf", "pdftops", "texttopdf"};
// Time for a job through Ghostscript on a busy machine.
constexpr int kJobWaitMs = 120000;

// Two pages, each saying which one it is.
const char kTwoPageJob[] =
    "%!PS-Adobe-3.0\n"
    "%%Pages: 2\n"
    "%%EndComments\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "%%Page: 1 1\n72 700 moveto (page one) show showpage\n"
    "%%Page: 2 2\n72 700 moveto (page two) show showpage\n"
    "%%EOF\n";

std::string build_dir() { return getenv("SUITE_BUILD_DIR"); }
std::string source_dir() { return getenv("SUITE_SOURCE_DIR"); }

// The sample PPD with its driver line naming driver.
std::string sample_ppd(const std::string &driver) {
    std::istringstream in(readFile(source_dir() + "/tools/demo.ppd"));
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.rfind("*opvpDriver:", 0) == 0) line = "*opvpDriver: \"" + driver + "\"";
        text += line + "\n";
    }
    return text;
}

int count_of(const std::string &text, const std::string &needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class FilterCupsRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kCupsd, X_OK) != 0) GTEST_SKIP() << "no cupsd (package cups)";
        link = dir.file("printer");
        record = dir.file("record");
        writeFile(record, "");
        ASSERT_TRUE(emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--group", "lp"},
                                   {}, {}, -1));
        ASSERT_TRUE(waitUntil([&] { return access(link.c_str(), F_OK) == 0; }));
        char slave[PATH_MAX];
        ASSERT_NE(realpath(link.c_str(), slave), nullptr);
        uri = std::string("echousb:") + slave;

        // The scheduler's children run as lp: the driver and the plug-in
        // are copies in the test's own directory, which they can read.
        driver = dir.file("libzorvane-opvp.so");
        ASSERT_TRUE(sandboxInstall(build_dir() + "/outside/opvpdriver/libzorvane-opvp.so", driver, 0755));
        std::string plugins = dir.file("plugins");
        mkdir(plugins.c_str(), 0755);
        ASSERT_TRUE(sandboxInstall(kBidihostDefault, plugins + "/bidihost", 0755));

        PrivateCupsOptions options;
        options.backends = {{kEchoUsb, "echousb"}};
        options.filters = {{build_dir() + "/filter/pstozorvaneopvp", "pstozorvaneopvp"}};
        options.systemFilters = kSystemFilters;
        options.setEnv = {"DUPLINK_PLUGIN_DIR=" + plugins};
        ASSERT_TRUE(cups.start(options)) << cups.errorLog();
    }
    void TearDown() override {
        emulator.signal(SIGTERM);
        emulator.wait();
    }

    // Adds queue name on the emulated printer with the sample PPD naming
    // driverPath; returns whether lpadmin took it.
    bool addQueue(const std::string &name, const std::string &driverPath) {
        std::string ppd = dir.file(name + ".ppd");
        writeFile(ppd, sample_ppd(driverPath));
        CupsCommandResult added = cups.run({"lpadmin", "-p", name, "-v", uri, "-P", ppd, "-E"});
        EXPECT_EQ(added.status, 0) << added.err;
        return added.status == 0;
    }

    // Prints file with lp and the extra arguments; returns the job id, or -1.
    int print(const std::string &queue, const std::string &file, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {"lp", "-d", queue};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        CupsCommandResult sent = cups.run(argv);
        std::smatch id;
        std::regex request("request id is " + queue + "-([0-9]+)");
        if (sent.status != 0 || !std::regex_search(sent.out, id, request)) {
            ADD_FAILURE() << "lp: " << sent.out << sent.err;
            return -1;
        }
        return std::stoi(id[1]);
    }

    // Waits until job id has ended; returns its state.
    std::string waitForEnd(int id) {
        std::string state;
        PrivateCups::pollUntil(
            [&] {
                state = cups.jobState(id);
                return state == "completed" || state == "aborted" || state == "processing-stopped" ||
                       state == "canceled";
            },
            kJobWaitMs);
        return state;
    }

    // The printer data of the jobs printed so far, once the last one's
    // records have all arrived.
    std::string printed(int jobs) {
        waitUntil([&] { return count_of(readFile(record), "\nENDJOB ") >= jobs; }, kJobWaitMs);
        return readFile(record);
    }

    // The pages the page log holds for job id: CUPS writes one line a job,
    // "queue id user [time] total pages", from the job's PAGE lines.
    int loggedPages(int id) {
        std::istringstream log(cups.pageLog());
        std::string line;
        std::regex entry("^\\S+ ([0-9]+) \\S+ \\[[^\\]]*\\] total ([0-9]+)$");
        std::smatch field;
        while (std::getline(log, line)) {
            if (std::regex_match(line, field, entry) && std::stoi(field[1]) == id) return std::stoi(field[2]);
        }
        return -1;
    }

    ScratchDir dir;
    std::string link, record, uri, driver;
    ChildProcess emulator;
    PrivateCups cups{dir.path};
};

// PostScript, PDF and text all reach the printer through the filter, and
// every page is counted where the scheduler counts pages.
TEST_F(FilterCupsRoad, PostScriptPdfAndTextPrint) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedGhostscript;
    ASSERT_TRUE(addQueue("q", driver));
    writeFile(dir.file("job.ps"), kTwoPageJob);
    writeFile(dir.file("job.pdf"), readFile(source_dir() + "/tests/filter/fixtures/two-pages.pdf"));
    writeFile(dir.file("job.txt"), "A line of text.\nAnother line.\n");
    struct Case {
        const char *file;
        int pages;
    } cases[] = {{"job.ps", 2}, {"job.pdf", 2}, {"job.txt", 1}};
    int jobs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        size_t before = readFile(record).size();
        int id = print("q", dir.file(c.file));
        ASSERT_GT(id, 0);
        EXPECT_EQ(waitForEnd(id), "completed") << cups.errorLog();
        std::string data = printed(++jobs).substr(before);
        EXPECT_EQ(data.compare(0, 7, "ZVOPVP "), 0) << data.substr(0, 80);
        EXPECT_EQ(count_of(data, "\nPAGE "), c.pages) << data.substr(0, 2000);
        EXPECT_TRUE(PrivateCups::pollUntil([&] { return loggedPages(id) == c.pages; })) << cups.pageLog();
    }
}

// The device ignores a copy count, so the PPD has CUPS make the copies:
// two copies of two pages are four pages on the printer and in the log.
TEST_F(FilterCupsRoad, CopiesArePrintedAndCounted) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedGhostscript;
    ASSERT_TRUE(addQueue("q", driver));
    writeFile(dir.file("job.ps"), kTwoPageJob);
    int id = print("q", dir.file("job.ps"), {"-n", "2"});
    ASSERT_GT(id, 0);
    EXPECT_EQ(waitForEnd(id), "completed") << cups.errorLog();
    std::string data = printed(1);
    EXPECT_EQ(count_of(data, "\nPAGE "), 4) << data.substr(0, 2000);
    EXPECT_TRUE(PrivateCups::pollUntil([&] { return loggedPages(id) == 4; })) << cups.pageLog();
}

// A driver that does not exist: Ghostscript fails, and so does the job,
// with the filter's reason in the scheduler's log.
TEST_F(FilterCupsRoad, DriverThatDoesNotExistFailsTheJob) {
    ASSERT_TRUE(addQueue("broken", dir.file("absent/libzorvane-opvp.so")));
    writeFile(dir.file("job.ps"), kTwoPageJob);
    int id = print("broken", dir.file("job.ps"));
    ASSERT_GT(id, 0);
    std::string state = waitForEnd(id);
    EXPECT_TRUE(state == "aborted" || state == "processing-stopped") << state;
    EXPECT_NE(cups.errorLog().find("pstozorvaneopvp renderer exited with status 1."), std::string::npos)
        << cups.errorLog();
    EXPECT_LE(loggedPages(id), 0) << cups.pageLog();
}

}  // namespace
