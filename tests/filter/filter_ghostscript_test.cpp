// The whole pipeline with Debian's real Ghostscript: a PPD whose device is
// gs's own pdfwrite, so the printer data can be checked with pdfinfo.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/filter/filter_test_util.h"

namespace {

// Three pages, each saying which one it is.
const char kThreePageJob[] =
    "%!PS-Adobe-3.0\n"
    "%%Pages: 3\n"
    "%%EndComments\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "%%Page: 1 1\n72 72 moveto (page one) show showpage\n"
    "%%Page: 2 2\n72 72 moveto (page two) show showpage\n"
    "%%Page: 3 3\n72 72 moveto (page three) show showpage\n"
    "%%EOF\n";

// Runs pdfinfo through the shell with its standard error folded into standard output, so an error
// message lands in the returned text and shows up in the failure output. If the pipe cannot be
// opened, the result is empty, and every field lookup on it then fails its check.
std::string pdfinfo(const std::string &path) {
    std::string output;
    FILE *pipe = popen(("pdfinfo " + path + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    pclose(pipe);
    return output;
}

// The value after "Field:" in pdfinfo's output, blanks trimmed.
std::string info_field(const std::string &info, const std::string &field) {
    // Takes the first "Field:" in the output and skips the blanks after the colon. For example,
    // "Pages:          3\n" gives "3". A field that is absent gives an empty string.
    size_t start = info.find(field + ":");
    if (start == std::string::npos) return "";
    start = info.find_first_not_of(' ', start + field.size() + 1);
    return info.substr(start, info.find('\n', start) - start);
}

TEST(FilterGhostscript, RendersPagesOnThePaperAsked) {
    // Each case asks for the paper in a different place: the PPD's default, a job option, or a
    // feature request written into the job itself.
    struct Case {
        const char *name;
        std::string options;
        std::string job_prefix;  // feature requests of the job itself
        std::string page_size;   // in points, as pdfinfo reports it
    } cases[] = {
        {"PPD default A4", "", "", "595 x 842 pts"},
        {"job option Letter", "PageSize=Letter", "", "612 x 792 pts"},
        {"feature the job requests", "", "%%BeginFeature: *PageSize Legal\n%%EndFeature\n", "612 x 1008 pts"},
    };
    std::string dir = make_temp_dir();
    // The fixture's opvpDevice line is swapped for pdfwrite, so the renderer writes a PDF to
    // standard output instead of printer commands.
    std::string ppd = write_fixture_ppd(dir, {"*opvpDevice"}, {"*opvpDevice: \"pdfwrite\""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/job.ps", c.job_prefix + kThreePageJob);
        // The arguments come in the scheduler's order: job id, user, title, copies, options and
        // file. PATH leaves out the stub directory, so the real gs runs.
        RunResult run = run_filter({"pstozorvaneopvp", "1", "u", "t", "1", c.options, dir + "/job.ps"},
                                   {"PATH=/usr/bin:/bin", "PPD=" + ppd});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err.find("Unknown paper size"), std::string::npos) << run.err;
        ASSERT_EQ(run.out.compare(0, 5, "%PDF-"), 0)
            << "printer data must start the output: " << run.out.substr(0, 80);
        // The search starts 8 bytes before the end, so "%%EOF" must close the output, perhaps with
        // a trailing newline.
        EXPECT_NE(run.out.find("%%EOF", run.out.size() - 8), std::string::npos);
        write_file(dir + "/out.pdf", run.out);
        std::string info = pdfinfo(dir + "/out.pdf");
        EXPECT_EQ(info_field(info, "Pages"), "3") << info;
        // The size is compared as a prefix, so whatever pdfinfo prints after the points is
        // ignored.
        EXPECT_EQ(info_field(info, "Page size").substr(0, c.page_size.size()), c.page_size) << info;
        // Each "PAGE: n 1\n" line is 10 bytes, so the last 30 bytes of standard error must be
        // exactly the three page reports.
        EXPECT_EQ(run.err.substr(run.err.size() - 30), "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\n") << run.err;
        EXPECT_TRUE(spool_files_left().empty());
    }
}

}  // namespace
