// zorvane-printer-app as its clients use it: the real server on loopback,
// its sub-commands, ipptool's stock IPP Everywhere and IPP/2.0 tests, every
// document format a driverless client sends arriving at the emulated printer
// as printer data, the printer's status in IPP replies and on the web pages,
// a cancelled job's renderers ended, bad documents refused with a reason
// while the server goes on, and printers kept across a restart.
#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/common/loopback.h"
#include "tests/common/printerHold.h"
#include "tests/common/sandboxPlaces.h"
#include "tests/printerapp/appHarness.h"

namespace {

class printerApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app.startPrinter(dir));
        ASSERT_TRUE(app.startServer()) << app.server->errText();
        ASSERT_TRUE(app.addQueue()) << app.server->errText();
    }
    std::string recordText() { return readFile(app.record); }

    ScratchDir dir;
    AppFixture app;
};

// Expectations of the stock IPP Everywhere test that this printer does not
// meet on purpose, as it cannot honour them: overrides (PAPPL applies no
// per-page overrides) and identification (the model has no display, light
// or sound that a program can drive).
constexpr const char *kUnclaimed[] = {
    "EXPECT overrides-supported ",
    "EXPECT identify-actions-default ",
    "EXPECT identify-actions-supported ",
};

TEST_F(printerApp, StockIppEverywhereAndIpp20TestsPass) {
    // The sample documents the stock test prints, made here: ipptool reads
    // every file the test names, also for the tests it skips, so those for
    // resolutions and raster types the printer does not offer are empty.
    std::string samples = dir.file("samples");
    std::string stock = readFile("/usr/share/cups/ipptool/ipp-everywhere.test");
    std::set<std::string> files;
    for (const std::string &line : splitLines(stock)) {
        size_t at = line.find("FILE pwg-raster-samples-");
        if (at != std::string::npos) files.insert(line.substr(at + 5));
    }
    ASSERT_FALSE(files.empty());
    int printed = 0;
    for (const std::string &file : files) {
        // pwg-raster-samples-<dpi>dpi/<type>/<name>-<type>-<dpi>dpi.pwg
        std::string path = samples + "/" + file;
        ASSERT_EQ(runCommand({"mkdir", "-p", path.substr(0, path.rfind('/'))}).status, 0);
        int dpi = atoi(file.c_str() + strlen("pwg-raster-samples-"));
        std::string type = file.substr(file.find('/') + 1, file.rfind('/') - file.find('/') - 1);
        std::string name = file.substr(file.rfind('/') + 1);
        bool offered = (dpi == 300 || dpi == 600) && (type == "sgray-8" || type == "black-1");
        if (!offered) {
            writeFile(path, "");
            continue;
        }
        std::string paper = name.find("4x6") != std::string::npos      ? "4x6"
                            : name.find("letter") != std::string::npos ? "letter"
                                                                       : "a4";
        int pages = name.compare(0, 8, "document") == 0 ? 2 : 1;
        ASSERT_EQ(makeDocument(path, type == "sgray-8" ? "pwg-sgray8" : "pwg-black1", pages, dpi, 0, paper),
                  0);
        printed++;
    }
    EXPECT_EQ(printed, 24);
    std::string pdf = samples + "/document.pdf";
    ASSERT_EQ(makeDocument(pdf, "pdf", 2), 0);
    // The stock test, less the lines that ask for what this printer
    // cannot do and so does not claim.
    std::string test = samples + "/ipp-everywhere.test";
    std::string kept;
    for (const std::string &line : splitLines(stock)) {
        bool unclaimed = false;
        for (const char *expect : kUnclaimed) unclaimed = unclaimed || line.find(expect) != std::string::npos;
        if (!unclaimed) kept += line + "\n";
    }
    ASSERT_EQ(splitLines(stock).size() - splitLines(kept).size(), 4u) << "the stock test changed";
    writeFile(test, kept);
    // The tests it includes, from beside it.
    for (const char *included : {"ipp-2.0.test", "ipp-1.1.test"})
        writeFile(samples + "/" + included, readFile(std::string("/usr/share/cups/ipptool/") + included));
    // printer-up-time must be above 0, as IPP/1.1 asks.
    ASSERT_TRUE(waitUntil([&] { return atoi(app.printerAttribute("printer-up-time").c_str()) > 0; }));

    CommandResult everywhere =
        app.ipptool({"-V", "2.0", "-t", "-f", pdf}, {test}, std::string("/ipp/print/") + kQueue, samples);
    EXPECT_EQ(everywhere.status, 0) << everywhere.out << everywhere.err << app.serverLogTail();
    EXPECT_EQ(countOf(everywhere.out, "[FAIL]"), 0u) << everywhere.out;
    EXPECT_GT(countOf(everywhere.out, "[PASS]"), 100u) << everywhere.out;
    printf("ipp-everywhere.test: %zu passed, %zu skipped, %zu failed\n", countOf(everywhere.out, "[PASS]"),
           countOf(everywhere.out, "[SKIP]"), countOf(everywhere.out, "[FAIL]"));
    // The raster samples were printed, not skipped.
    EXPECT_NE(everywhere.out.find("Print onepage-a4 @ 300dpi, sgray-8  "), std::string::npos)
        << everywhere.out;
    EXPECT_NE(everywhere.out.find("Print document-a4 @ 300dpi, sgray-8  "), std::string::npos)
        << everywhere.out;

    CommandResult ipp20 = app.ipptool({"-V", "2.0", "-t", "-f", pdf}, {"ipp-2.0.test"});
    EXPECT_EQ(ipp20.status, 0) << ipp20.out << ipp20.err << app.serverLogTail();
    EXPECT_EQ(countOf(ipp20.out, "[FAIL]"), 0u) << ipp20.out;
}

struct FormatCase {
    const char *kind;    // makeDocument's kind, or "raw"
    const char *format;  // document-format sent
    int pages;
};

constexpr FormatCase kFormats[] = {
    {"pdf", "application/pdf", 3},
    {"ps", "application/postscript", 2},
    {"jpeg", "image/jpeg", 1},
    {"pwg-sgray8", "image/pwg-raster", 2},
    {"pwg-black1", "image/pwg-raster", 1},
    {"raw", "application/vnd.zorvane-opvp", 1},
};

TEST_F(printerApp, EveryFormatArrivesAsPrinterDataWithItsPages) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    for (const FormatCase &c : kFormats) {
        SCOPED_TRACE(c.kind);
        std::string document = dir.file(std::string("doc-") + c.kind);
        if (std::string(c.kind) == "raw") {
            writeFile(document, "ZVOPVP 1 raw\nPAGE 1 MediaSize=iso_a4_210x297mm\nENDPAGE 1\nENDJOB 1\n");
        } else {
            ASSERT_EQ(makeDocument(document, c.kind, c.pages), 0);
        }
        size_t before = recordText().size();
        int job = app.printFile(document, c.format);
        ASSERT_GT(job, 0);
        ASSERT_EQ(app.waitJobDone(job), "completed") << app.jobAttribute(job, "job-state-message");
        // The whole job reached the printer: its end record is there.
        ASSERT_TRUE(waitUntil([&] { return recordText().find("ENDJOB", before) != std::string::npos; }));
        std::string arrived = recordText().substr(before);
        EXPECT_EQ(arrived.compare(0, 7, "ZVOPVP "), 0) << arrived.substr(0, 200);
        EXPECT_EQ(countOf(arrived, "\nENDPAGE "), static_cast<size_t>(c.pages)) << arrived.substr(0, 400);
        if (std::string(c.kind) != "raw") {
            EXPECT_EQ(app.jobAttribute(job, "job-impressions-completed"), std::to_string(c.pages));
        }
    }
}

TEST_F(printerApp, PrinterStatusShowsWhileIdleAndWhileThePrinterHoldsTheData) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    replaceFile(app.status, "media-empty-error Tray 1 is empty\ntoner-low-warning Toner is low\n");
    std::string reasons;
    ASSERT_TRUE(waitUntil(
        [&] {
            reasons = app.printerAttribute("printer-state-reasons");
            return reasons.find("media-empty") != std::string::npos &&
                   reasons.find("toner-low") != std::string::npos;
        },
        30000))
        << reasons;
    std::string supplies = app.printerAttribute("printer-supply");
    EXPECT_NE(supplies.find("type=toner;maxcapacity=100;level=10;"), std::string::npos) << supplies;
    EXPECT_NE(supplies.find("level=0;"), std::string::npos) << supplies;
    std::string page = httpGet(std::string("/") + kQueue + "/supplies");
    EXPECT_NE(page.find("Black Toner"), std::string::npos) << page;

    // The printer stops taking data while a job prints; its new status still
    // shows, and the job ends once it takes the data again.
    ASSERT_EQ(holdEmulatedPrinter(app.hold, [this] { return app.emulator.errText(); }), 0);
    std::string pdf = dir.file("big.pdf");
    ASSERT_EQ(makeDocument(pdf, "pdf", 4, 300, 3000), 0);
    int job = app.printFile(pdf, "application/pdf");
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitUntil([&] { return app.printerAttribute("printer-state") == "processing"; }, 30000));
    replaceFile(app.status, "cover-open-error Cover is open\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            reasons = app.printerAttribute("printer-state-reasons");
            return reasons.find("cover-open") != std::string::npos;
        },
        30000))
        << reasons;
    EXPECT_EQ(reasons.find("media-empty"), std::string::npos) << reasons;
    EXPECT_EQ(app.jobAttribute(job, "job-state"), "processing");
    unlink(app.hold.c_str());
    EXPECT_EQ(app.waitJobDone(job), "completed");
}

TEST_F(printerApp, CancelledJobEndsItsRenderersAndItsDeviceWrites) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    ASSERT_EQ(holdEmulatedPrinter(app.hold, [this] { return app.emulator.errText(); }), 0);
    std::string pdf = dir.file("ten.pdf");
    ASSERT_EQ(makeDocument(pdf, "pdf", 10, 300, 3000), 0);
    int job = app.printFile(pdf, "application/pdf");
    ASSERT_GT(job, 0);
    // The renderers run, and the printer holds the data they made.
    std::vector<std::string> children;
    ASSERT_TRUE(waitUntil(
        [&] {
            children = app.serverDescendants();
            for (const std::string &child : children) {
                if (child.find(" gs") != std::string::npos) return true;
            }
            return false;
        },
        30000));
    CommandResult cancelled =
        app.ipptool({"-t", "-d", "job_id=" + std::to_string(job)}, {fixture("cancel-job.test")});
    ASSERT_EQ(cancelled.status, 0) << cancelled.out;
    EXPECT_EQ(app.waitJobDone(job), "canceled");
    ASSERT_TRUE(waitUntil([&] { return app.serverDescendants().empty(); }, 30000))
        << ::testing::PrintToString(app.serverDescendants());

    // The printer takes data again: what had been written comes out, then
    // the next job's data, and nothing of the cancelled job's end.
    unlink(app.hold.c_str());
    std::string next = dir.file("next.raw");
    writeFile(next, "ZVOPVP 1 after-cancel\nENDJOB 0\n");
    int second = app.printFile(next, "application/vnd.zorvane-opvp");
    ASSERT_GT(second, 0);
    EXPECT_EQ(app.waitJobDone(second), "completed");
    ASSERT_TRUE(waitUntil([&] { return recordText().find("after-cancel") != std::string::npos; }));
    std::string text = recordText();
    EXPECT_EQ(countOf(text, "ENDJOB"), 1u) << "only the second job ended at the printer";
    EXPECT_LT(countOf(text, "\nENDPAGE "), 10u);
}

TEST_F(printerApp, BadDocumentsEndTheirJobWithAReasonAndTheServerGoesOn) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    std::string corrupt = dir.file("corrupt.pdf");
    writeFile(corrupt, "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ngarbage\n%%EOF\n");
    int job = app.printFile(corrupt, "application/pdf");
    ASSERT_GT(job, 0);
    EXPECT_EQ(app.waitJobDone(job), "aborted");
    EXPECT_EQ(recordText(), "") << "the printer got a job for a document that could not be read";
    EXPECT_NE(app.jobAttribute(job, "job-state-message").find("PDF could not be printed"), std::string::npos)
        << app.jobAttribute(job, "job-state-message");
    EXPECT_NE(app.jobAttribute(job, "job-state-reasons").find("document-format-error"), std::string::npos);

    std::string whole = dir.file("whole.pwg");
    ASSERT_EQ(makeDocument(whole, "pwg-sgray8", 2), 0);
    std::string cut = dir.file("cut.pwg");
    std::string bytes = readFile(whole);
    writeFile(cut, bytes.substr(0, bytes.size() / 3));
    // PAPPL reads a raster document as it prints it and waits for the rest
    // of a cut one until the client gives up (here after 5 seconds).
    app.ipptool({"-T", "5", "-t", "-f", cut, "-d", "filetype=image/pwg-raster"}, {fixture("print-job.test")});
    job = 2;  // the printer's second job
    EXPECT_EQ(app.waitJobDone(job), "aborted");
    EXPECT_EQ(app.jobAttribute(job, "job-state-message"),
              "The raster document ends in the middle of a page.");
    EXPECT_EQ(recordText().find("ENDJOB"), std::string::npos) << "a cut document printed as whole";

    std::string unknown = dir.file("unknown.bin");
    writeFile(unknown, "\x01\x02\x03 not a document\n");
    // A format the printer does not list, and one left to the printer that
    // its content does not tell: PAPPL takes both and aborts them; the
    // printer gets nothing.
    struct Unknown {
        const char *format, *message;  // the message as ipptool shows it
    };
    constexpr Unknown kUnknown[] = {
        {"application/x-zorvane-unknown",
         "The document format \\\"application/x-zorvane-unknown\\\" is not supported."},
        {"application/octet-stream", "The document format could not be recognised."},
    };
    size_t before = recordText().size();
    for (const Unknown &unknownCase : kUnknown) {
        SCOPED_TRACE(unknownCase.format);
        job = app.printFile(unknown, unknownCase.format);
        ASSERT_GT(job, 0);
        EXPECT_EQ(app.waitJobDone(job), "aborted");
        // The reason comes from a thread of its own, a moment after the job
        // is known.
        EXPECT_TRUE(waitUntil([&] {
            return app.jobAttribute(job, "job-state-message") == unknownCase.message;
        })) << app.jobAttribute(job, "job-state-message");
        EXPECT_NE(app.jobAttribute(job, "job-state-reasons").find("document-format-error"),
                  std::string::npos);
    }
    EXPECT_EQ(recordText().size(), before);

    // The server still prints.
    std::string ps = dir.file("after.ps");
    ASSERT_EQ(makeDocument(ps, "ps", 1), 0);
    job = app.printFile(ps, "application/postscript");
    ASSERT_GT(job, 0);
    EXPECT_EQ(app.waitJobDone(job), "completed");
}

TEST_F(printerApp, PrintersSurviveARestartAndTheSubCommandsWork) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    CommandResult drivers = app.app({"drivers", "-o", "model-ppd=" + app.ppd});
    EXPECT_EQ(drivers.status, 0) << drivers.err;
    EXPECT_NE(drivers.out.find("zorvane_demo"), std::string::npos) << drivers.out;
    CommandResult status = app.app({"status"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("Running"), std::string::npos) << status.out;

    ASSERT_TRUE(app.stopServer()) << app.server->errText();
    ASSERT_TRUE(app.startServer()) << app.server->errText();
    EXPECT_EQ(app.printerAttribute("printer-name"), kQueue);
    std::string ps = dir.file("after.ps");
    ASSERT_EQ(makeDocument(ps, "ps", 1), 0);
    CommandResult submitted = app.app({"submit", "-d", kQueue, ps});
    EXPECT_EQ(submitted.status, 0) << submitted.err;
    ASSERT_TRUE(waitUntil([&] { return recordText().find("ENDJOB") != std::string::npos; }, 30000));
    CommandResult jobs = app.app({"jobs", "-d", kQueue});
    EXPECT_EQ(jobs.status, 0);
}

// A local account with no rights of its own reaches the server over
// loopback like anyone (PAPPL lets local clients add printers): it cannot
// have a printer made on a file or one of PAPPL's other schemes, and a
// printer on a path under /dev that is no printer device gets no data.
TEST_F(printerApp, ALocalAccountCannotTurnItOntoFiles) {
    // (In a sanitized build: nobody may not read the leak suppressions.)
    const std::vector<std::string> kNoLeakCheck = {"ASAN_OPTIONS=detect_leaks=0"};
    std::string program = sandboxSharedProgram(kPrinterApp);
    ASSERT_FALSE(program.empty());
    std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         program};
    std::string system = "ipp://localhost:" + std::to_string(kAppPort) + "/ipp/system";
    std::string target = dir.file("target");
    for (const std::string &device : {"file://" + target, std::string("socket://localhost:9100")}) {
        SCOPED_TRACE(device);
        std::vector<std::string> add = asNobody;
        add.insert(add.end(), {"add", "-u", system, "-d", "evil", "-m", "zorvane_demo", "-v", device});
        CommandResult added = runCommand(add, kNoLeakCheck);
        EXPECT_NE(added.status, 0) << added.out << added.err;
        EXPECT_EQ(app.ipptool({"-t"}, {"get-printer-attributes.test"}, "/ipp/print/evil").status == 0, false);
    }
    EXPECT_FALSE(access(target.c_str(), F_OK) == 0) << "the file device was made";

    // A regular file under /dev (on the test's own /dev/shm).
    ASSERT_EQ(mount("app-shm", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
    writeFile("/dev/shm/target", "kept\n");
    std::vector<std::string> add = asNobody;
    add.insert(add.end(),
               {"add", "-u", system, "-d", "shm", "-m", "zorvane_demo", "-v", "echousb:/dev/shm/target"});
    CommandResult added = runCommand(add, kNoLeakCheck);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    std::string raw = dir.file("job.raw");
    writeFile(raw, "ZVOPVP 1 intruder\nENDJOB 0\n");
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(raw.c_str(), 0644), 0);
    CommandResult printed = app.ipptool({"-tv", "-f", raw, "-d", "filetype=application/vnd.zorvane-opvp"},
                                        {fixture("print-job.test")}, "/ipp/print/shm");
    ASSERT_EQ(printed.status, 0) << printed.out;
    std::string id = printed.out.substr(printed.out.find("job-id (integer) = ") + 19);
    int job = atoi(id.c_str());
    ASSERT_GT(job, 0);
    // The server tries the device and refuses it; the job does not end as
    // printed.
    ASSERT_TRUE(waitUntil(
        [&] {
            return app.server->errText().find("/dev/shm/target\\\" is no printer device") !=
                   std::string::npos;
        },
        60000))
        << app.serverLogTail();
    std::string state = app.ipptool({"-tv", "-d", "job_id=" + std::to_string(job)}, {fixture("get-job.test")},
                                    "/ipp/print/shm")
                            .out;
    EXPECT_EQ(state.find("job-state (enum) = completed"), std::string::npos) << state;
    EXPECT_EQ(readFile("/dev/shm/target"), "kept\n");
}

// A request of IPP's encoding, for a test that sends it by hand.
std::string ippRequestBytes(ipp_op_t operation, const std::string &printerUri) {
    ipp_t *request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
    std::string bytes;
    ippWriteIO(
        &bytes,
        [](void *context, ipp_uchar_t *buffer, size_t length) -> ssize_t {
            static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(buffer), length);
            return static_cast<ssize_t>(length);
        },
        1, nullptr, request);
    ippDelete(request);
    return bytes;
}

// CUPS's ipp backend and browsers keep their connection between requests, so
// a stop finds connection threads still serving: here one in the middle of
// reading a request, which it finishes only once the server has shut down.
TEST_F(printerApp, AStopWhileAClientIsConnectedEndsCleanly) {
    std::string resource = std::string("/ipp/print/") + kQueue;
    std::string body = ippRequestBytes(IPP_OP_GET_PRINTER_ATTRIBUTES,
                                       "ipp://localhost:" + std::to_string(kAppPort) + resource);
    std::string head = "POST " + resource + " HTTP/1.1\r\nHost: localhost:" + std::to_string(kAppPort) +
                       "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n";
    int fd = connectLoopback(kAppPort);
    ASSERT_GE(fd, 0);
    std::string first = head + body.substr(0, body.size() / 2);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));

    app.server->signal(SIGTERM);
    ASSERT_TRUE(waitUntil(
        [&] { return app.server->errText().find("Shutting down system.") != std::string::npos; }, 30000))
        << app.serverLogTail();
    std::string rest = body.substr(body.size() / 2);
    // The server may be gone already, which is as good.
    EXPECT_LE(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    int status = app.server->wait(30000);
    close(fd);
    EXPECT_EQ(status, 0) << app.serverLogTail();
}

}  // namespace
