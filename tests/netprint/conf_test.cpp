// The configuration reader, driven by a table of files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "netprint/common/conf.h"
#include "tests/netprint/test_files.h"

namespace {

// The same path as the check tests; each case overwrites it.
const char kConf[] = "/etc/quayd.conf";

// In the table's rows, kind is 0 for a target that begins with '/', which carries a param. It is 1
// for a queue name, whose param is nullopt.
struct Expected {
    std::string name;
    int kind;
    std::string target;
    std::optional<std::string> param;
    std::string text;
};

// Only the first entries of the table are compared. malformed_line stays 0 when the reading
// reached the end of the file, including the 101-entry row.
struct ConfCase {
    const char *what;
    std::string file;
    int read_all;                   // conf_read_all's result
    std::vector<Expected> entries;  // the first entries of the table
    int malformed_line = 0;         // the line that ended the reading, if any
};

// Gives n device lines, p0 to p(n-1), for the 100 and 101 entry rows.
std::string many_entries(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "p" + std::to_string(i) + " /dev/lp" + std::to_string(i) + " A4\n";
    return s;
}

// The expected param of 4088 characters means the first piece of the line holds 4095 characters: 7
// for "lp1 /d " and 4088 of these.
const std::string kLongParam(5000, 'p');
// "lp1 q " is 6 characters and 4089 more give 4095, so the text fills the first piece exactly. "
// lp2 q2 t" then comes as a second piece and is read as an entry of its own.
const std::string kFillText(4089, 'x');

std::vector<ConfCase> conf_cases() {
    return {
        {"example lines",
         "lp1 /dev/usb/lp0 A4 office printer\nlp2 queue-b second floor\n",
         2,
         {{"lp1", 0, "/dev/usb/lp0", "A4", "office printer"},
          {"lp2", 1, "queue-b", std::nullopt, "second floor"}}},
        {"inner and trailing blanks stay in the text",
         "lp1\t/d  A4 \t two  words \n",
         1,
         {{"lp1", 0, "/d", "A4", "two  words "}}},
        {"comment, then blanks and # make an entry named #",
         "# a comment\n  # q text\n",
         1,
         {{"#", 1, "q", std::nullopt, "text"}}},
        {"path entry without a third field",
         "ok q\nlp1 /dev/lp0\nlp2 q\n",
         1,
         {{"ok", 1, "q", std::nullopt, ""}},
         2},
        {"plain entry as the last line without a line feed",
         "lp1 /d A4\nlp2 q",
         2,
         {{"lp1", 0, "/d", "A4", ""}, {"lp2", 1, "q", std::nullopt, ""}}},
        {"a name alone", "lp1\n", 0, {}, 1},
        {"an empty line in the middle", "a q\n\nb q\n", 1, {{"a", 1, "q", std::nullopt, ""}}, 2},
        {"a line of blanks", "a q\n \t \nb q\n", 1, {{"a", 1, "q", std::nullopt, ""}}, 2},
        {"comment lines count", "# one\na q\n# three\nb\nc q\n", 1, {{"a", 1, "q", std::nullopt, ""}}, 4},
        {"100 entries", many_entries(100), 100, {{"p0", 0, "/dev/lp0", "A4", ""}}},
        {"101 entries", many_entries(101), -1, {}},
        {"empty file", "", 0, {}},
        {"a field cut by the end of the line piece ends the line",
         "lp1 /d " + kLongParam + "\nlp2 q\n",
         1,
         {{"lp1", 0, "/d", std::string(4088, 'p'), ""}},
         1},  // its second piece has the line's number
        {"a line longer than 4096 characters is read in pieces",
         "lp1 q " + kFillText + " lp2 q2 t\n",
         2,
         {{"lp1", 1, "q", std::nullopt, kFillText}, {"lp2", 1, "q2", std::nullopt, "t"}}},
        {"carriage-return line ends",
         "lp1 /d A4 office\r\nlp2 q text\r\nlp3 q\r\nlp4\r\n",
         3,
         {{"lp1", 0, "/d", "A4", "office\r"},
          {"lp2", 1, "q", std::nullopt, "text\r"},
          {"lp3", 1, "q", std::nullopt, "\r"}},
         4},
    };
}

TEST(netprintConf, ReadAllTable) {
    for (const ConfCase &c : conf_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(nptest::write_file(kConf, c.file));
        const PrinterTable *table = nullptr;
        ASSERT_EQ(conf_read_all(kConf, &table), c.read_all);
        EXPECT_EQ(conf_malformed_line(), c.malformed_line);
        // When the result is -1, the table pointer must stay null, and there is nothing more to
        // compare.
        if (c.read_all < 0) {
            EXPECT_EQ(table, nullptr);
            continue;
        }
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->count, c.read_all);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const Expected &e = c.entries[i];
            const PrinterRecord &r = table->entries[i];
            EXPECT_EQ(r.name, e.name);
            EXPECT_EQ(r.kind, e.kind);
            EXPECT_EQ(r.target, e.target);
            EXPECT_EQ(r.param, e.param);
            EXPECT_EQ(r.text, e.text);
        }
    }
}

TEST(netprintConf, NextEntryReportsEndAndMalformedLines) {
    ASSERT_TRUE(nptest::write_file(kConf, "a q\n# c\nb /d p\n"));
    ASSERT_EQ(conf_open(kConf), 0);
    const PrinterEntry *e = nullptr;
    ASSERT_EQ(conf_next_entry(&e), 1);
    EXPECT_STREQ(e->name, "a");
    ASSERT_EQ(conf_next_entry(&e), 1);
    EXPECT_STREQ(e->name, "b");
    EXPECT_STREQ(e->param, "p");
    EXPECT_EQ(conf_next_entry(&e), 0);
    conf_close();
    EXPECT_EQ(conf_next_entry(&e), -1);

    ASSERT_TRUE(nptest::write_file(kConf, "lp1\n"));
    ASSERT_EQ(conf_open(kConf), 0);
    EXPECT_EQ(conf_next_entry(&e), -1);
    conf_close();
}

// target is nullptr in the rows where the name is not found.
struct FindCase {
    const char *what;
    std::string file;
    const char *name;
    int result;
    const char *target;  // expected when found
};

// A name listed after an empty line gives -1, not 0, while the name before that line is still
// found with 1.
TEST(netprintConf, FindPrinterTable) {
    const FindCase cases[] = {
        {"found", "lp1 /dev/lp0 A4\nlp2 q\n", "lp2", 1, "q"},
        {"first matching line wins", "a q1\na q2\n", "a", 1, "q1"},
        {"names are case-sensitive", "lp1 /d A4\n", "LP1", 0, nullptr},
        {"not listed", "lp1 /d A4\n", "lp9", 0, nullptr},
        {"listed after an empty line", "a q\n\nb q\n", "b", -1, nullptr},
        {"listed before an empty line", "a q\n\nb q\n", "a", 1, "q"},
        {"a # entry", "  # q\n", "#", 1, "q"},
        {"a comment is no entry", "#lp1 q\n", "#lp1", 0, nullptr},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(nptest::write_file(kConf, c.file));
        const PrinterEntry *e = nullptr;
        ASSERT_EQ(conf_find_printer(kConf, c.name, &e), c.result);
        if (c.result == 1) {
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->name, c.name);
            EXPECT_STREQ(e->target, c.target);
        }
    }
}

// All three readers give -1 for a file that does not exist, and conf_read_all leaves the table
// null.
TEST(netprintConf, MissingFile) {
    const PrinterEntry *e = nullptr;
    const PrinterTable *table = nullptr;
    EXPECT_EQ(conf_open("/etc/no-such-quayd.conf"), -1);
    EXPECT_EQ(conf_find_printer("/etc/no-such-quayd.conf", "lp1", &e), -1);
    EXPECT_EQ(conf_read_all("/etc/no-such-quayd.conf", &table), -1);
    EXPECT_EQ(table, nullptr);
}

// Each write is built from the saved contents, so the second write replaces the first added line
// instead of adding to it. A name listed only under udp falls back to the default for tcp; once
// quayd/tcp is listed, its port 40000 is used.
TEST(netprintConf, ServicePort) {
    std::string services = nptest::read_file("/etc/services");
    ASSERT_TRUE(nptest::write_file("/etc/services", services + "quays\t40001/udp\n"));
    EXPECT_EQ(service_port("quayd", "tcp", 22222), 22222);
    EXPECT_EQ(service_port("quays", "tcp", 22223), 22223);

    ASSERT_TRUE(nptest::write_file("/etc/services", services + "quayd\t40000/tcp\nquays\t40001/udp\n"));
    EXPECT_EQ(service_port("quayd", "tcp", 22222), 40000);
    EXPECT_EQ(service_port("quays", "tcp", 22223), 22223);
}

}  // namespace
