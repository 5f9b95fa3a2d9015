// zorvane-printer-app behind a private CUPS scheduler, as a driverless
// printer is used: a queue made with "lpadmin -m everywhere" on the
// program's IPP URI prints PDF, PostScript and JPEG jobs, and each arrives at
// the emulated printer as printer data with its pages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "tests/common/emulation.h"
#include "tests/common/privateCups.h"
#include "tests/printerapp/appHarness.h"

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";
constexpr const char *kInstalledServerBin = "/usr/lib/cups";

struct CupsCase {
    const char *kind;
    int pages;
};

constexpr CupsCase kCupsJobs[] = {{"pdf", 3}, {"ps", 2}, {"jpeg", 1}};

TEST(printerAppCups, EverywhereQueuePrintsPdfPostScriptAndJpegThroughTheProgram) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    if (access(kCupsd, X_OK) != 0) GTEST_SKIP() << "no cupsd (package cups)";
    ScratchDir dir;
    AppFixture app;
    ASSERT_TRUE(app.startPrinter(dir));
    ASSERT_TRUE(app.startServer()) << app.server->errText();
    ASSERT_TRUE(app.addQueue()) << app.server->errText();

    PrivateCups cups(dir.path);
    PrivateCupsOptions options;
    options.serverBin = kInstalledServerBin;  // its ipp backend and its filters
    ASSERT_TRUE(cups.start(options)) << cups.errorLog();
    CupsCommandResult added = cups.run(
        {"lpadmin", "-p", "ev", "-E", "-v",
         "ipp://localhost:" + std::to_string(kAppPort) + "/ipp/print/" + kQueue, "-m", "everywhere"});
    ASSERT_EQ(added.status, 0) << added.err << cups.errorLog();

    for (const CupsCase &c : kCupsJobs) {
        SCOPED_TRACE(c.kind);
        std::string document = dir.file(std::string("job.") + c.kind);
        ASSERT_EQ(makeDocument(document, c.kind, c.pages), 0);
        size_t ends = countOf(readFile(app.record), "ENDJOB");
        size_t pages = countOf(readFile(app.record), "\nENDPAGE ");
        CupsCommandResult sent = cups.run({"lp", "-d", "ev", document});
        ASSERT_EQ(sent.status, 0) << sent.err;
        ASSERT_TRUE(waitUntil([&] { return cups.queueEmpty("ev"); }, 60000)) << cups.errorLog();
        ASSERT_TRUE(waitUntil([&] { return countOf(readFile(app.record), "ENDJOB") == ends + 1; }, 30000))
            << app.serverLogTail();
        EXPECT_EQ(countOf(readFile(app.record), "\nENDPAGE ") - pages, static_cast<size_t>(c.pages));
    }
}

}  // namespace
