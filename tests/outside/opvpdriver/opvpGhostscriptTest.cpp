// Debian's real Ghostscript with its opvp device loading the stand-in vector
// driver: directly, and as the filter pstozorvaneopvp runs it from a PPD.
#include <gtest/gtest.h>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/filter/filter_test_util.h"

namespace {

// Three pages with text, a fill and a stroke; the last one blank.
const char kThreePageJob[] =
    "%!PS-Adobe-3.0\n"
    "%%Pages: 3\n"
    "%%EndComments\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "%%Page: 1 1\n72 72 moveto (page one) show 100 100 200 50 rectfill showpage\n"
    "%%Page: 2 2\n72 72 moveto (page two) show 2 setlinewidth 100 100 moveto 300 400 lineto "
    "stroke showpage\n"
    "%%Page: 3 3\nshowpage\n"
    "%%EOF\n";

// Every record word the driver writes.
const std::set<std::string> kRecordWords = {
    "ZVOPVP",     "JOB",        "DOC",       "PAGE",       "ENDPAGE",     "ENDDOC",      "ENDJOB",
    "ABORTJOB",   "INITGS",     "SAVEGS",    "RESTOREGS",  "RESETCTM",    "CTM",         "COLORSPACE",
    "FILLMODE",   "ALPHA",      "LINEWIDTH", "DASH",       "DASHOFFSET",  "LINESTYLE",   "LINECAP",
    "LINEJOIN",   "MITERLIMIT", "PAINTMODE", "FILLCOLOR",  "STROKECOLOR", "BGCOLOR",     "NEWPATH",
    "ENDPATH",    "FILL",       "STROKE",    "STROKEFILL", "CLIP",        "RESETCLIP",   "MOVETO",
    "LINETO",     "POLYGON",    "RECT",      "ROUNDRECT",  "CURVETO",     "ARC",         "IMAGE",
    "STARTIMAGE", "IMAGEDATA",  "ENDIMAGE",  "SCANLINE",   "SPANS",       "ENDSCANLINE", "RASTER",
    "RASTERDATA", "SKIPRASTER", "ENDRASTER", "STREAM",     "STREAMDATA",  "ENDSTREAM",
};

std::string driver_path() { return OPVP_DRIVER_PATH; }

std::vector<std::string> split_lines(const std::string &data) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(data.substr(start, end - start));
    }
    if (start < data.size()) lines.push_back(data.substr(start));
    return lines;
}

std::string record_word(const std::string &line) { return line.substr(0, line.find(' ')); }

// The lines whose record word is word.
std::vector<std::string> records(const std::string &data, const std::string &word) {
    std::vector<std::string> found;
    for (const std::string &line : split_lines(data)) {
        if (record_word(line) == word) found.push_back(line);
    }
    return found;
}

// The records of page n, from its PAGE line to its ENDPAGE line.
std::string page_records(const std::string &data, int n) {
    size_t start = data.find("\nPAGE " + std::to_string(n) + " ");
    size_t end = data.find("\nENDPAGE " + std::to_string(n) + "\n");
    if (start == std::string::npos || end == std::string::npos || end < start) return "";
    return data.substr(start, end - start + 1);
}

// Checks that data is a whole job of printer data and nothing else: records
// only, ended lines, the header first, one PAGE/ENDPAGE pair per page and
// the trailer last. Returns the page count.
size_t check_printer_data(const std::string &data, const std::string &model) {
    EXPECT_FALSE(data.empty());
    if (data.empty()) return 0;
    EXPECT_EQ(data.back(), '\n') << "every record ends its line";
    std::vector<std::string> lines = split_lines(data);
    EXPECT_EQ(lines.front(), "ZVOPVP 1 " + model);
    for (const std::string &line : lines) {
        EXPECT_EQ(kRecordWords.count(record_word(line)), 1u) << "not printer data: " << line;
    }
    std::vector<std::string> pages = records(data, "PAGE");
    std::vector<std::string> ends = records(data, "ENDPAGE");
    EXPECT_EQ(pages.size(), ends.size());
    for (size_t i = 0; i < ends.size(); ++i) {
        EXPECT_EQ(pages[i].compare(0, 5 + std::to_string(i + 1).size(), "PAGE " + std::to_string(i + 1)), 0)
            << pages[i];
        EXPECT_EQ(ends[i], "ENDPAGE " + std::to_string(i + 1));
    }
    EXPECT_EQ(lines.size() >= 2 ? lines[lines.size() - 2] : "", "ENDDOC");
    EXPECT_EQ(lines.back(), "ENDJOB " + std::to_string(pages.size()));
    return pages.size();
}

TEST(FilterOpvpGhostscript, RendersEachPageOnThePaperAsked) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedGhostscript;
    struct Case {
        const char *paper;
        const char *media;  // what gs tells the driver on each page
    } cases[] = {
        {"a4", "MediaSize=iso_a4_210x297mm"},
        {"letter", "MediaSize=na_letter_8.5x11in"},
    };
    std::string dir = make_temp_dir();
    write_file(dir + "/job.ps", kThreePageJob);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.paper);
        // The command as the filter builds it.
        std::string command =
            std::string("gs -r600 -sPAPERSIZE=") + c.paper +
            " -q -dBATCH -dSAFER -dQUIET -dNOPAUSE -sDEVICE=opvp -sDriver=" + driver_path() +
            " -sModel=ZorvaneTest -sDocInfo=\"MT=plain,RES=600dpi,PS=A4\"" + " -sOutputFile=- - < " + dir +
            "/job.ps > " + dir + "/out 2> " + dir + "/err";
        ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir + "/err");
        std::string data = read_file(dir + "/out");
        EXPECT_EQ(read_file(dir + "/err"), "");
        EXPECT_EQ(check_printer_data(data, "ZorvaneTest"), 3u) << data.substr(0, 2000);
        for (const std::string &page : records(data, "PAGE")) {
            EXPECT_NE(page.find(c.media), std::string::npos) << page;
            EXPECT_NE(page.find("DeviceResolution=deviceResolution_600x600"), std::string::npos);
        }
        std::vector<std::string> doc = records(data, "DOC");
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc[0].rfind("DOC MT=plain,RES=600dpi,PS=A4;", 0), 0u) << doc[0];
        // Page one draws its text (glyph images) and its rectangle (100
        // points from the left: 833 pixels), page two its line, and the
        // blank page neither.
        std::string first = page_records(data, 1), second = page_records(data, 2),
                    last = page_records(data, 3);
        EXPECT_NE(first.find("\nIMAGE "), std::string::npos) << first;
        EXPECT_NE(first.find("\nRECT 1 833 "), std::string::npos) << first;
        EXPECT_NE(second.find("\nLINEWIDTH 16.66\n"), std::string::npos) << second;
        EXPECT_NE(second.find("\nSTROKE\n"), std::string::npos) << second;
        EXPECT_EQ(last.find("\nIMAGE "), std::string::npos) << last;
        EXPECT_EQ(last.find("\nRECT "), std::string::npos) << last;
        EXPECT_EQ(last.find("\nSTROKE\n"), std::string::npos) << last;
    }
}

TEST(FilterOpvpGhostscript, FilterRendersThroughTheDriverThePpdNames) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedGhostscript;
    struct Case {
        const char *name;
        std::string options;
        const char *media;
        const char *doc_info;  // what DocInfo the filter built
    } cases[] = {
        {"PPD defaults", "", "MediaSize=iso_a4_210x297mm", "DOC RES=600dpi,PS=A4;"},
        {"job options", "PageSize=Letter MediaType=Thick", "MediaSize=na_letter_8.5x11in",
         "DOC MT=Thick,RES=600dpi,PS=Letter;"},
        {"a value for the shell", "MediaType=a\"$(b)`c`", "MediaSize=iso_a4_210x297mm",
         "DOC MT=a\"$(b)`c`,RES=600dpi,PS=A4;"},
    };
    std::string dir = make_temp_dir();
    std::string ppd =
        write_fixture_ppd(dir, {"*opvpDriver", "*opvpModel"},
                          {"*opvpDriver: \"" + driver_path() + "\"", "*opvpModel: \"ZorvaneTest\""});
    write_file(dir + "/job.ps", kThreePageJob);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = run_filter({"pstozorvaneopvp", "7", "u", "t", "1", c.options, dir + "/job.ps"},
                                   {"PATH=/usr/bin:/bin", "PPD=" + ppd});
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.err.find("Unknown paper size"), std::string::npos) << run.err;
        EXPECT_EQ(check_printer_data(run.out, "ZorvaneTest"), 3u) << run.err << run.out.substr(0, 500);
        for (const std::string &page : records(run.out, "PAGE")) {
            EXPECT_NE(page.find(c.media), std::string::npos) << page;
        }
        std::vector<std::string> doc = records(run.out, "DOC");
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc[0].rfind(c.doc_info, 0), 0u) << doc[0];
        EXPECT_TRUE(spool_files_left().empty());
    }
}

// A PPD naming a driver that is not there: gs gives up before the job, not
// a byte of its complaint reaches the printer, and the filter fails the job.
TEST(FilterOpvpGhostscript, MissingDriverGivesNoPrinterData) {
    std::string dir = make_temp_dir();
    std::string ppd =
        write_fixture_ppd(dir, {"*opvpDriver"}, {"*opvpDriver: \"" + dir + "/libmissing-opvp.so\""});
    write_file(dir + "/job.ps", kThreePageJob);
    RunResult run = run_filter({"pstozorvaneopvp", "7", "u", "t", "1", "", dir + "/job.ps"},
                               {"PATH=/usr/bin:/bin", "PPD=" + ppd});
    EXPECT_EQ(run.exit_status, 1) << "the renderer's failure fails the filter: " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Unable to open the initial device"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ERROR: pstozorvaneopvp renderer exited with status 1.\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("PAGE:"), std::string::npos) << run.err;
    EXPECT_TRUE(spool_files_left().empty());
}

}  // namespace
