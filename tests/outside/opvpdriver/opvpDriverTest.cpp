// The stand-in vector driver called as Ghostscript calls it: through the
// table that opvpOpenPrinter hands out, on a real descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>

#include "outside/opvpdriver/constants.h"
#include "outside/opvpdriver/opvpDriver.h"
#include "outside/opvpdriver/printerData.h"

namespace {

using namespace opvpdriver;

// API version passed to every successful open; 0.2 and a null version are refused further down.
constexpr opvp_int_t kVersion[2] = {1, 0};
// One unit in the driver's fixed-point format: n * kOne is the integer n and kOne / 2 prints as
// 0.5.
constexpr opvp_fix_t kOne = 1 << kOpvpFixFractionBits;

// A printer context on a temporary file whose bytes the test reads back.
class FilterOpvpDriver : public ::testing::Test {
protected:
    // Creates a unique temporary file and unlinks it at once, so its bytes live only as long as
    // fd; the driver then opens a context writing to that descriptor and hands its call table back
    // through api.
    void SetUp() override {
        char path[] = "/tmp/opvpdriverXXXXXX";
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        dc = opvpOpenPrinter(fd, reinterpret_cast<const opvp_char_t *>("Model X"), kVersion, &api);
        ASSERT_GE(dc, 0);
        ASSERT_NE(api, nullptr);
    }
    void TearDown() override {
        // Skipped when a test closed the context itself and set dc to -1, so no context is closed
        // twice.
        if (dc >= 0) api->opvpClosePrinter(dc);
        close(fd);
    }
    // Reads the file back with pread from offset 0 upward, so the descriptor position that the
    // driver's writes move does not matter; it stops at end of file or on an error.
    std::string written() {
        std::string data;
        char buffer[4096];
        ssize_t count;
        off_t offset = 0;
        while ((count = pread(fd, buffer, sizeof buffer, offset)) > 0) {
            data.append(buffer, static_cast<size_t>(count));
            offset += count;
        }
        return data;
    }
    static const opvp_char_t *text(const char *value) { return reinterpret_cast<const opvp_char_t *>(value); }

    int fd = -1;
    opvp_dc_t dc = -1;
    OpvpProcs *api = nullptr;
};

// Fixed-point values print as decimals of at most two places with the last place rounded: 3 prints
// as 0.01 and INT_MAX as 8388608, while 1 and -1 round to zero and print without a sign.
TEST(FilterOpvpPrinterData, FieldsAreWrittenAsDocumented) {
    struct Case {
        int fix;
        const char *expected;
    } fixes[] = {
        {0, " 0"},
        {kOne, " 1"},
        {kOne / 2, " 0.5"},
        {-kOne / 2, " -0.5"},
        {kOne / 4, " 0.25"},
        {1, " 0"},
        {-1, " 0"},
        {3, " 0.01"},
        {72 * kOne, " 72"},
        {INT_MIN, " -8388608"},
        {INT_MAX, " 8388608"},
    };
    for (const Case &c : fixes) {
        std::string out;
        add_fix(out, c.fix);
        EXPECT_EQ(out, c.expected) << c.fix;
    }
    // Each add_ call writes a leading space and then its value, and end_record ends the line; a
    // null text still writes its space.
    std::string out;
    begin_record(out, "X");
    add_int(out, -12);
    add_real(out, 0.5);
    add_real(out, 1e-7);
    // Newline, backslash, DEL and 0x01 become \xNN escapes so the record stays on one line, while
    // spaces, '=' and bytes of 0x80 and above pass unchanged.
    add_text(out, "a b\nc\\d\x7f\x01=\xe2\x82\xac");
    end_record(out);
    EXPECT_EQ(out, "X -12 0.5 1e-07 a b\\x0ac\\x5cd\\x7f\\x01=\xe2\x82\xac\n");
    out.clear();
    add_text(out, nullptr);
    EXPECT_EQ(out, " ");
}

// The header written at open comes first, then one record per accepted call in call order, with
// fixed-point coordinates printed as decimals.
TEST_F(FilterOpvpDriver, AJobBecomesOneRecordPerCall) {
    OpvpPoint line[2] = {{kOne, 2 * kOne}, {3 * kOne + kOne / 2, -kOne}};
    OpvpRectangle rect = {{0, 0}, {10 * kOne, 20 * kOne}};
    opvp_int_t counts[2] = {1, 1};
    OpvpBrush brush = {OPVP_CSPACE_STANDARDRGB, {65535, 0, 0, 0}, 0, 0, nullptr};
    OpvpCtm ctm = {2, 0, 0, 2, 10, 20};
    opvp_fix_t dashes[2] = {kOne, 2 * kOne};
    unsigned char pixels[12] = {};

    ASSERT_EQ(api->opvpStartJob(dc, text("copies=1")), OPVP_OK);
    ASSERT_EQ(api->opvpStartDoc(dc, text("RES=600dpi;x\ny")), OPVP_OK);
    ASSERT_EQ(api->opvpStartPage(dc, text("MediaSize=iso_a4_210x297mm")), OPVP_OK);
    ASSERT_EQ(api->opvpInitGS(dc), OPVP_OK);
    // Refused while a page is open, and it writes nothing, which is why the expected output holds
    // only PAGE 1 and ENDPAGE 1.
    EXPECT_EQ(api->opvpStartPage(dc, text("again")), OPVP_BADREQUEST) << "a page is open";
    EXPECT_EQ(api->opvpSetCTM(dc, &ctm), OPVP_OK);
    EXPECT_EQ(api->opvpSetFillColor(dc, &brush), OPVP_OK);
    EXPECT_EQ(api->opvpSetLineDash(dc, 2, dashes), OPVP_OK);
    EXPECT_EQ(api->opvpNewPath(dc), OPVP_OK);
    EXPECT_EQ(api->opvpSetCurrentPoint(dc, 0, kOne), OPVP_OK);
    EXPECT_EQ(api->opvpLinePath(dc, OPVP_PATHOPEN, 2, line), OPVP_OK);
    EXPECT_EQ(api->opvpBezierPath(dc, 2, line), OPVP_OK);
    EXPECT_EQ(api->opvpPolygonPath(dc, 2, counts, line), OPVP_OK);
    EXPECT_EQ(api->opvpRectanglePath(dc, 1, &rect), OPVP_OK);
    EXPECT_EQ(api->opvpEndPath(dc), OPVP_OK);
    EXPECT_EQ(api->opvpFillPath(dc), OPVP_OK);
    EXPECT_EQ(api->opvpDrawImage(dc, 3, 2, 6, OPVP_IFORMAT_RAW, 30, 20, pixels), OPVP_OK);
    EXPECT_EQ(api->opvpStartDrawImage(dc, 8, 1, 1, OPVP_IFORMAT_MASK, 8, 1), OPVP_OK);
    EXPECT_EQ(api->opvpTransferDrawImage(dc, 1, pixels), OPVP_OK);
    EXPECT_EQ(api->opvpEndDrawImage(dc), OPVP_OK);
    EXPECT_EQ(api->opvpEndPage(dc), OPVP_OK);
    EXPECT_EQ(api->opvpEndDoc(dc), OPVP_OK);
    EXPECT_EQ(api->opvpEndJob(dc), OPVP_OK);

    // Traced from the inputs: point {kOne, 2 * kOne} prints as 1 2 and {3 * kOne + kOne / 2,
    // -kOne} as 3.5 -1, the newline in the DOC text is escaped, and ENDJOB carries the page count
    // of 1.
    EXPECT_EQ(written(),
              "ZVOPVP 1 Model X\n"
              "JOB copies=1\n"
              "DOC RES=600dpi;x\\x0ay\n"
              "PAGE 1 MediaSize=iso_a4_210x297mm\n"
              "INITGS\n"
              "CTM 2 0 0 2 10 20\n"
              "FILLCOLOR 6 65535 0 0 0\n"
              "DASH 2 1 2\n"
              "NEWPATH\n"
              "MOVETO 0 1\n"
              "LINETO 1 2 1 2 3.5 -1\n"
              "CURVETO 2 1 2 3.5 -1\n"
              "POLYGON 2 1 1 1 2 3.5 -1\n"
              "RECT 1 0 0 10 20\n"
              "ENDPATH\n"
              "FILL\n"
              "IMAGE 3 2 6 0 30 20 12\n"
              "STARTIMAGE 8 1 1 1 8 1\n"
              "IMAGEDATA 1\n"
              "ENDIMAGE\n"
              "ENDPAGE 1\n"
              "ENDDOC\n"
              "ENDJOB 1\n")
        << "the second StartPage is refused, so one page";
}

TEST_F(FilterOpvpDriver, GraphicsStateIsKeptSavedAndRestored) {
    opvp_int_t count = 0;
    opvp_int_t spaces[8] = {};
    // With count 0 there is no room for the three spaces, so the call fails with PARAMERROR and
    // writes the number needed into count.
    EXPECT_EQ(api->opvpQueryColorSpace(dc, &count, spaces), OPVP_PARAMERROR);
    EXPECT_EQ(count, 3) << "too little room: the number needed comes back";
    count = 8;
    ASSERT_EQ(api->opvpQueryColorSpace(dc, &count, spaces), OPVP_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(spaces[0], OPVP_CSPACE_STANDARDRGB);

    opvp_int_t space = -1;
    ASSERT_EQ(api->opvpGetColorSpace(dc, &space), OPVP_OK);
    EXPECT_EQ(space, OPVP_CSPACE_STANDARDRGB) << "gs renders in the space the driver starts in";
    // A space the driver does not offer is refused, and the same code is left in the global
    // opvpErrorNo.
    EXPECT_EQ(api->opvpSetColorSpace(dc, OPVP_CSPACE_DEVICECMYK), OPVP_NOTSUPPORTED);
    EXPECT_EQ(opvpErrorNo, OPVP_NOTSUPPORTED);

    ASSERT_EQ(api->opvpSetLineWidth(dc, 3 * kOne), OPVP_OK);
    // The saved state holds the width of 3 and the starting colour space, and both changes made
    // after it are undone by RestoreGS.
    ASSERT_EQ(api->opvpSaveGS(dc), OPVP_OK);
    ASSERT_EQ(api->opvpSetLineWidth(dc, 7 * kOne), OPVP_OK);
    ASSERT_EQ(api->opvpSetColorSpace(dc, OPVP_CSPACE_DEVICEGRAY), OPVP_OK);
    opvp_fix_t width = 0;
    ASSERT_EQ(api->opvpGetLineWidth(dc, &width), OPVP_OK);
    EXPECT_EQ(width, 7 * kOne);
    ASSERT_EQ(api->opvpRestoreGS(dc), OPVP_OK);
    ASSERT_EQ(api->opvpGetLineWidth(dc, &width), OPVP_OK);
    EXPECT_EQ(width, 3 * kOne);
    ASSERT_EQ(api->opvpGetColorSpace(dc, &space), OPVP_OK);
    EXPECT_EQ(space, OPVP_CSPACE_STANDARDRGB);
    // The single saved state was used up by the restore above, so this one finds the stack empty.
    EXPECT_EQ(api->opvpRestoreGS(dc), OPVP_BADREQUEST) << "nothing left to restore";

    opvp_fix_t dashes[3] = {kOne, 2 * kOne, 3 * kOne};
    ASSERT_EQ(api->opvpSetLineDash(dc, 3, dashes), OPVP_OK);
    opvp_fix_t back[3] = {};
    count = 1;
    // Room for one of three dashes fails and reports 3; the retry reuses that count and succeeds.
    EXPECT_EQ(api->opvpGetLineDash(dc, &count, back), OPVP_PARAMERROR);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(api->opvpGetLineDash(dc, &count, back), OPVP_OK);
    EXPECT_EQ(back[2], 3 * kOne);

    // The stack is empty again here, so exactly kMaxSavedStates saves succeed before the next one
    // fails.
    for (size_t i = 0; i < kMaxSavedStates; ++i) ASSERT_EQ(api->opvpSaveGS(dc), OPVP_OK);
    EXPECT_EQ(api->opvpSaveGS(dc), OPVP_FATALERROR) << "the saved states are bounded";
}

// Calls gs could get wrong are refused with the API's error code, set in
// opvpErrorNo, and write nothing.
TEST_F(FilterOpvpDriver, RefusedCallsWriteNothing) {
    OpvpPoint point = {0, 0};
    opvp_int_t negative[1] = {-1};
    // One more than the allowed dash count, for the too-many-dashes row.
    opvp_fix_t dashes[kMaxDashes + 1] = {};
    struct Case {
        const char *name;
        opvp_result_t result;
        opvp_result_t expected;
    } cases[] = {
        {"unknown context", api->opvpNewPath(dc + 1), OPVP_BADCONTEXT},
        {"negative context", api->opvpInitGS(-1), OPVP_BADCONTEXT},
        {"context beyond the table", api->opvpEndPage(kMaxContexts), OPVP_BADCONTEXT},
        {"document outside a job", api->opvpStartDoc(dc, text("d")), OPVP_BADREQUEST},
        {"page outside a document", api->opvpStartPage(dc, text("p")), OPVP_BADREQUEST},
        {"end of a page never begun", api->opvpEndPage(dc), OPVP_BADREQUEST},
        {"end of a job never begun", api->opvpEndJob(dc), OPVP_BADREQUEST},
        {"image data without an image", api->opvpTransferDrawImage(dc, 1, &point), OPVP_BADREQUEST},
        {"negative point count", api->opvpLinePath(dc, OPVP_PATHOPEN, -1, &point), OPVP_PARAMERROR},
        {"points missing", api->opvpBezierPath(dc, 3, nullptr), OPVP_PARAMERROR},
        {"negative polygon size", api->opvpPolygonPath(dc, 1, negative, &point), OPVP_PARAMERROR},
        {"polygon sizes missing", api->opvpPolygonPath(dc, 2, nullptr, &point), OPVP_PARAMERROR},
        {"rectangles missing", api->opvpRectanglePath(dc, 1, nullptr), OPVP_PARAMERROR},
        {"image data missing", api->opvpDrawImage(dc, 4, 4, 4, OPVP_IFORMAT_RAW, 4, 4, nullptr),
         OPVP_PARAMERROR},
        {"negative image size", api->opvpStartDrawImage(dc, -4, 4, 4, OPVP_IFORMAT_RAW, 4, 4),
         OPVP_PARAMERROR},
        {"too many dashes", api->opvpSetLineDash(dc, kMaxDashes + 1, dashes), OPVP_PARAMERROR},
        {"no brush", api->opvpSetFillColor(dc, nullptr), OPVP_PARAMERROR},
        {"no matrix", api->opvpSetCTM(dc, nullptr), OPVP_PARAMERROR},
        {"no place for the answer", api->opvpGetCTM(dc, nullptr), OPVP_PARAMERROR},
        {"negative raster skip", api->opvpSkipRaster(dc, -2), OPVP_PARAMERROR},
        {"negative spans", api->opvpScanline(dc, -1, negative), OPVP_PARAMERROR},
    };
    // Every call ran while the table was built, in listed order, before any check; dc + 1 is
    // unknown because the fixture opens a single context.
    for (const Case &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    // Checked on its own so opvpErrorNo can be read right after the refusal that set it.
    EXPECT_EQ(api->opvpEndDrawImage(dc), OPVP_BADREQUEST);
    EXPECT_EQ(opvpErrorNo, OPVP_BADREQUEST);
    ASSERT_EQ(api->opvpClosePrinter(dc), OPVP_OK);
    // Only the header written at open reached the file, so no refused call wrote a record.
    EXPECT_EQ(written(), "ZVOPVP 1 Model X\n") << "the header only";
    // A closed context is no longer valid; dc is set to -1 so TearDown does not close it again.
    EXPECT_EQ(api->opvpClosePrinter(dc), OPVP_BADCONTEXT) << "closed once";
    dc = -1;
}

TEST_F(FilterOpvpDriver, OpeningChecksVersionDescriptorAndRoom) {
    OpvpProcs *other = nullptr;
    const opvp_char_t *model = text("M");
    constexpr opvp_int_t kOldVersion[2] = {0, 2};
    struct Case {
        const char *name;
        int fd;
        const opvp_int_t *version;
        OpvpProcs **procs;
        opvp_int_t error;
    } cases[] = {
        {"version 0.2", fd, kOldVersion, &other, OPVP_VERSIONERROR},
        {"no version", fd, nullptr, &other, OPVP_VERSIONERROR},
        {"no place for the table", fd, kVersion, nullptr, OPVP_PARAMERROR},
        {"negative descriptor", -1, kVersion, &other, OPVP_PARAMERROR},
        {"closed descriptor", 1000, kVersion, &other, OPVP_PARAMERROR},
    };
    for (const Case &c : cases) {
        // Reset before each open so a code left by an earlier row cannot make the check pass.
        opvpErrorNo = OPVP_OK;
        EXPECT_EQ(opvpOpenPrinter(c.fd, model, c.version, c.procs), -1) << c.name;
        EXPECT_EQ(opvpErrorNo, c.error) << c.name;
    }
    // No failed open stored a table pointer.
    EXPECT_EQ(other, nullptr);

    // The fixture holds one context; fill the rest of the table.
    opvp_dc_t opened[kMaxContexts] = {};
    // Starts at 1 because the fixture's context already fills one of the kMaxContexts slots; a
    // null model name is accepted.
    for (int i = 1; i < kMaxContexts; ++i) {
        opened[i] = opvpOpenPrinter(fd, nullptr, kVersion, &other);
        ASSERT_GE(opened[i], 0);
        EXPECT_NE(opened[i], dc);
    }
    // With every slot taken, one more open fails with FATALERROR.
    EXPECT_EQ(opvpOpenPrinter(fd, model, kVersion, &other), -1);
    EXPECT_EQ(opvpErrorNo, OPVP_FATALERROR);
    // other was set by the successful opens above and is the table they are closed through.
    for (int i = 1; i < kMaxContexts; ++i) EXPECT_EQ(other->opvpClosePrinter(opened[i]), OPVP_OK);
    opvp_dc_t again = opvpOpenPrinter(fd, model, kVersion, &other);
    ASSERT_GE(again, 0) << "a closed context is free again";
    EXPECT_EQ(other->opvpClosePrinter(again), OPVP_OK);
}

// A pipe whose read end is closed makes writes fail; SIGPIPE is ignored so the failure comes back
// as an error instead of ending the test process, and the previous action is put back at the end.
TEST(FilterOpvpDriverOutput, AReaderThatGoesAwayFailsThePage) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    OpvpProcs *api = nullptr;
    opvp_dc_t dc = opvpOpenPrinter(ends[1], nullptr, kVersion, &api);
    ASSERT_GE(dc, 0);
    // These succeed although nothing can be delivered, because the records are held in the driver
    // until the page ends.
    EXPECT_EQ(api->opvpStartJob(dc, nullptr), OPVP_OK) << "records wait in the driver";
    EXPECT_EQ(api->opvpStartDoc(dc, nullptr), OPVP_OK);
    EXPECT_EQ(api->opvpStartPage(dc, nullptr), OPVP_OK);
    // Ending the page writes the held records, so the broken pipe surfaces here as FATALERROR.
    EXPECT_EQ(api->opvpEndPage(dc), OPVP_FATALERROR);
    EXPECT_EQ(opvpErrorNo, OPVP_FATALERROR);
    // Closing still succeeds because the records that could not be sent were discarded.
    EXPECT_EQ(api->opvpClosePrinter(dc), OPVP_OK) << "what failed was dropped";
    sigaction(SIGPIPE, &previous, nullptr);
    close(ends[1]);
}

}  // namespace
