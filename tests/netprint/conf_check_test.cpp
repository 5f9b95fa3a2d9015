// The check before load: what a file would serve and which lines end or
// break its list of printers, driven by a table of files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netprint/common/conf_check.h"
#include "tests/netprint/test_files.h"

namespace {

// Every test here writes this path before reading it, so no case depends on what an earlier one
// left there.
const char kConf[] = "/etc/quayd.conf";

// One row of the table: the file to check and what the check must find in it. Each entry of
// problems is the problem's line number, a colon and its text, with " (note)" appended when the
// problem is not a fault. In every row, faults equals the number of problems without that mark.
struct CheckCase {
    const char *what;
    std::string file;
    std::vector<std::string> printers;  // names of what would be served
    std::vector<std::string> problems;  // "LINE: TEXT", "(note)" added for a note
    int faults;
};

// Builds n well-formed device lines named p0 to p(n-1). For example, many(2) is "p0 /dev/lp0
// A4\np1 /dev/lp1 A4\n"; many(100) and many(101) sit on either side of the file's limit.
std::string many(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "p" + std::to_string(i) + " /dev/lp" + std::to_string(i) + " A4\n";
    return s;
}

// The count in an empty-line message is the number of non-empty lines after it. In the first such
// row, lab, q and x give 3. A duplicate name is still listed among the printers, because the check
// reports what loading would serve.
std::vector<CheckCase> cases() {
    return {
        {"a good file", "# c\noffice /dev/usb/lp0 A4 text\nlab queue-b\n", {"office", "lab"}, {}, 0},
        {"an empty line at line 2 ends the list",
         "office /dev/a A4\n\nlab /dev/b A4\nq queue\nx /dev/c Letter\n",
         {"office"},
         {"2: empty line: the 3 printers below it are ignored"},
         1},
        {"a line of blanks is an empty line too",
         "office /dev/a A4\n \t\nlab /dev/b A4\n",
         {"office"},
         {"2: empty line: the 1 printer below it is ignored"},
         1},
        {"empty lines at the end cost nothing",
         "office /dev/a A4\n\n\n",
         {"office"},
         {"2: empty line: no printer below it (note)"},
         0},
        {"a device without its field loses that printer",
         "office /dev/a A4\nlab /dev/b\n",
         {"office"},
         {"2: a device without the field that must follow it (such as the paper size): this printer is not "
          "served"},
         1},
        {"every broken line below the end is named, empty ones are not",
         "a /dev/a A4\nb\n\nc /dev/c\nd q\n",
         {"a"},
         {"2: a printer name alone, without a device or queue: the 1 printer below it is ignored",
          "4: a device without the field that must follow it (such as the paper size)"},
         2},
        {"a carriage return after the name leaves no device",
         "a\r\n",
         {},
         {"1: no device or queue after the printer name: this printer is not served"},
         1},
        {"a name again: the later line is never used",
         "a /dev/a A4\nb q\na /dev/other A4\n",
         {"a", "b", "a"},
         {"3: printer a is already on line 1: this line is never used"},
         1},
        {"a name that cannot be a spool directory",
         "../x q\n",
         {"../x"},
         {"1: printer name ../x cannot name a spool directory"},
         1},
        {"comment lines count in line numbers",
         "#\n#\nz\n",
         {},
         {"3: a printer name alone, without a device or queue: this printer is not served"},
         1},
    };
}

// Each case rewrites the file and uses a fresh ConfCheck, so problems never carry over from one
// case to the next.
TEST(netprintConfCheck, NamesEachLineThatEndsOrBreaksTheList) {
    for (const CheckCase &c : cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(nptest::write_file(kConf, c.file));
        ConfCheck check;
        ASSERT_EQ(conf_check(kConf, &check), 0);
        std::vector<std::string> names;
        for (const PrinterRecord &p : check.printers) names.push_back(p.name);
        EXPECT_EQ(names, c.printers);
        std::vector<std::string> problems;
        for (const ConfProblem &p : check.problems) {
            // Rebuilds each problem in the row's string form, so one vector comparison checks line
            // numbers, texts and the fault flag together.
            problems.push_back(std::to_string(p.line) + ": " + p.text + (p.fault ? "" : " (note)"));
        }
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(conf_check_faults(check), c.faults);
    }
}

// The three files cover an empty line that ends the list, the largest file that still loads, and a
// last line without a line feed.
TEST(netprintConfCheck, ServesWhatLoadingServes) {
    // The check's printers are the loaded table, entry for entry.
    for (const std::string &file :
         {std::string("a /dev/a A4 t\n\nb q\n"), many(100), std::string("x q text")}) {
        ASSERT_TRUE(nptest::write_file(kConf, file));
        const PrinterTable *table = nullptr;
        int count = conf_read_all(kConf, &table);
        ASSERT_GE(count, 0);
        ConfCheck check;
        ASSERT_EQ(conf_check(kConf, &check), 0);
        // This is an ASSERT because the loop below indexes both tables up to count, which needs
        // equal sizes.
        ASSERT_EQ(static_cast<int>(check.printers.size()), count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(check.printers[i].name, table->entries[i].name);
            EXPECT_EQ(check.printers[i].target, table->entries[i].target);
            EXPECT_EQ(check.printers[i].param, table->entries[i].param);
            EXPECT_EQ(check.printers[i].text, table->entries[i].text);
        }
    }
}

TEST(netprintConfCheck, OneHundredAndOnePrintersServeNone) {
    ASSERT_TRUE(nptest::write_file(kConf, many(101)));
    ConfCheck check;
    ASSERT_EQ(conf_check(kConf, &check), 0);
    EXPECT_TRUE(check.printers.empty());
    ASSERT_EQ(check.problems.size(), 1u);
    EXPECT_EQ(check.problems[0].line, 101);
    EXPECT_EQ(check.problems[0].text,
              "printer p100 is one more than the 100 a file may hold: no printer is served");
}

// The file is removed first so that none is left over from an earlier test. The result of unlink
// is not checked.
TEST(netprintConfCheck, MissingFileIsAnError) {
    ::unlink(kConf);
    ConfCheck check;
    EXPECT_EQ(conf_check(kConf, &check), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
