// The status report, the per-queue status log and the printer text that
// reaches the scheduler through them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/common/bidiSession.h"
#include "backend/common/statusReport.h"
#include "outside/bidiformat/bidiFormat.h"
#include "tests/backend/backendHarness.h"

namespace {

// Writes the report of (keyword, message) entries and returns its text.
std::string reportOf(const std::vector<std::pair<std::string, std::string>> &entries) {
    // The vector is sized before any `next` pointer is taken and never grows afterwards, so the
    // pointers into it stay valid. Each entry borrows `c_str()` from `entries`, which outlives the
    // `reportStatus` call.
    std::vector<BidiStatusEntry> list(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        list[i].next = i + 1 < entries.size() ? &list[i + 1] : nullptr;
        list[i].printerState = entries[i].first.c_str();
        list[i].message = entries[i].second.c_str();
    }
    // `open_memstream` gathers whatever `reportStatus` prints into a heap buffer. `text` and
    // `size` are only settled after `fclose` flushes the stream, so the string is copied after it
    // and the buffer is then freed.
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    // `&list[0]` on an empty vector would be out of range, so no entries passes `nullptr`. The "no
    // entries" row expects "STATE: none\n" alone.
    reportStatus(list.empty() ? nullptr : &list[0], out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// One table row: a label printed when the row fails, the entries in their list order, and the
// whole expected report.
struct ReportCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
};

TEST(backendStatusReport, ReportTable) {
    // Worked overflow: "INFO: " plus four 250-byte messages and three "; " separators is 1012
    // bytes. Adding m250e would need 1264, so it is skipped. "; short" then brings the line to
    // 1019, which still fits, so a later short message is kept after a longer one is dropped.
    std::string m250a(250, 'a'), m250b(250, 'b'), m250c(250, 'c'), m250d(250, 'd'), m250e(250, 'e');
    std::string m300(300, 'x');
    const ReportCase cases[] = {
        {"two entries",
         {{"media-empty-warning", "Tray 1 empty"}, {"toner-low-report", "Toner low"}},
         "STATE: none\nSTATE:+media-empty-warning\nSTATE:+toner-low-report\n"
         "INFO: \nINFO: Tray 1 empty; Toner low\n"},
        {"one entry",
         {{"toner-low", "Toner is low"}},
         "STATE: none\nSTATE:+toner-low\nINFO: \nINFO: Toner is low\n"},
        {"one empty message", {{"none", ""}}, "STATE: none\nSTATE:+none\n"},
        {"five empty messages",
         {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}},
         "STATE: none\nSTATE:+a\nSTATE:+b\nSTATE:+c\nSTATE:+d\nSTATE:+e\n"},
        {"empty messages between others leave no separators",
         {{"a", ""}, {"b", "B"}, {"c", ""}, {"d", "D"}, {"e", ""}},
         "STATE: none\nSTATE:+a\nSTATE:+b\nSTATE:+c\nSTATE:+d\nSTATE:+e\nINFO: \nINFO: B; D\n"},
        {"overflow keeps the messages that fit, in order",
         {{"k1", m250a}, {"k2", m250b}, {"k3", m250c}, {"k4", m250d}, {"k5", m250e}, {"k6", "short"}},
         "STATE: none\nSTATE:+k1\nSTATE:+k2\nSTATE:+k3\nSTATE:+k4\nSTATE:+k5\nSTATE:+k6\nINFO: \nINFO: " +
             m250a + "; " + m250b + "; " + m250c + "; " + m250d + "; short\n"},
        {"message of 255 or more is cut",
         {{"k1", m300}, {"k2", "next"}},
         "STATE: none\nSTATE:+k1\nSTATE:+k2\nINFO: \nINFO: " + m300.substr(0, 255) + "; next\n"},
        {"no entries", {}, "STATE: none\n"},
    };
    // Each report is compared whole, so `row.what` is what tells a failing row apart.
    for (const ReportCase &row : cases) EXPECT_EQ(reportOf(row.entries), row.expected) << row.what;
}

TEST(backendStatusReport, InfoLineNeverPassesItsBuffer) {
    // Many messages that each fit alone: the line stops growing before 1023.
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 40; i++) entries.push_back({"k", std::string(100, 'x')});
    std::vector<std::string> lines = splitLines(reportOf(entries));
    // One "STATE: none" line, one "STATE:+" line per entry (40), then the empty and the filled
    // INFO lines.
    ASSERT_EQ(lines.size(), 1u + 40u + 2u);
    // Nine messages make 922 bytes; a tenth would make 1024, past the 1022 limit, so the line
    // stops at nine.
    EXPECT_LE(lines.back().size(), 1022u);
    // "INFO: ", the first message, then eight more each after "; ".
    EXPECT_EQ(lines.back().size(), 6u + 100u + 8u * 102u);
}

// A session holding status text, as a status read leaves it.
struct StatusSession : BidiSession {
    // `statusLength` is taken from the text's byte count, and it can be changed afterwards on its
    // own, as the unparsable test does. The destructor frees the parser made here.
    explicit StatusSession(const std::string &text) {
        parser = newParser();
        statusText = text;
        statusLength = static_cast<int>(text.size());
    }
    ~StatusSession() { deleteParser(parser); }
};

constexpr const char *kLogDir = "/var/log/duplink/printer/";
// The double slash comes from adding "/" after a directory name that already ends in one. The
// DEBUG message expected further down prints the same path.
constexpr const char *kQueueLog = "/var/log/duplink/printer//office";

// The second text is shorter than the first, yet only it remains, so the log is replaced whole
// each time rather than appended to or overwritten in part.
TEST(backendStatusLog, WritesAndReplacesTheQueueLog) {
    StatusSession first("media-empty-warning Tray 1 empty\n");
    ASSERT_EQ(writeStatusLog(&first, "office"), 0);
    EXPECT_EQ(readFile(kQueueLog), "media-empty-warning Tray 1 empty\n");
    StatusSession second("none\n");
    ASSERT_EQ(writeStatusLog(&second, "office"), 0);
    EXPECT_EQ(readFile(kQueueLog), "none\n");
}

TEST(backendStatusLog, CreatesTheDirectoryWithMode0755) {
    // With a 077 mask a plain `mkdir` would give 0700, so the 0755 expected on both levels shows
    // the directories' mode is set apart from the mask.
    umask(077);
    StatusSession session("none\n");
    ASSERT_EQ(writeStatusLog(&session, "office"), 0);
    for (const char *dir : {"/var/log/duplink", "/var/log/duplink/printer"}) {
        struct stat info;
        ASSERT_EQ(stat(dir, &info), 0) << dir;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << dir;
    }
    struct stat info;
    ASSERT_EQ(stat(kQueueLog, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // the file keeps the process's mask
    EXPECT_EQ(umask(077), 077u);            // and the mask is restored
}

// Both a null and an empty name give -1, and the stat check expects that not even the log
// directory was made.
TEST(backendStatusLog, NoQueueNameWritesNothing) {
    StatusSession session("none\n");
    EXPECT_EQ(writeStatusLog(&session, nullptr), -1);
    EXPECT_EQ(writeStatusLog(&session, ""), -1);
    struct stat info;
    EXPECT_NE(stat(kLogDir, &info), 0);
}

// A name holding a slash, or equal to "." or "..", is refused. The stat check shows "../escaped"
// made nothing one level above printer/.
TEST(backendStatusLog, QueueNameCannotLeaveTheLogDirectory) {
    StatusSession session("none\n");
    for (const char *name : {"../escaped", "..", ".", "a/b"}) {
        EXPECT_EQ(writeStatusLog(&session, name), -1) << name;
    }
    struct stat info;
    EXPECT_NE(stat("/var/log/duplink/escaped", &info), 0);
}

// A log that cannot be made is one DEBUG line for the whole job (an INFO
// line would replace the printer's state message at every poll), and the
// job's later polls leave the log alone.
TEST(backendStatusLog, UnmakeableLogIsOneDebugLine) {
    // Each case has a label, a step that leaves the path unusable, and the exact stderr expected
    // from the first failing call.
    struct Case {
        const char *what;
        void (*prepare)();
        const char *message;
    } cases[] = {
        {"directory", [] { writeFile("/var/log/duplink", "not a directory"); },
         "DEBUG: mkDirP:mkdir /var/log/duplink/printer/ failed: Not a directory\n"},
        {"file", [] { ASSERT_EQ(mkDirP("/var/log/duplink/printer//office/"), 0); },
         "DEBUG: status log /var/log/duplink/printer//office: Is a directory\n"},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty tree, so one case's obstacle cannot cause the next case's
        // failure.
        ASSERT_EQ(system("rm -rf /var/log/duplink"), 0);
        c.prepare();
        StatusSession session("none\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(writeStatusLog(&session, "office"), -1) << c.what;
        // A second call on the same session adds nothing to the capture, so the message is printed
        // once per session.
        EXPECT_EQ(writeStatusLog(&session, "office"), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        // A fresh session prints the message again, which shows the "already reported" state is
        // kept in the session and not process-wide.
        StatusSession next("none\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(writeStatusLog(&next, "office"), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << "a new job reports it again";
    }
    ASSERT_EQ(system("rm -rf /var/log/duplink"), 0);
}

TEST(backendStatusLog, MkDirPCreatesEveryLevel) {
    ASSERT_EQ(mkDirP("/var/log/a/b/c"), 0);
    struct stat info;
    ASSERT_EQ(stat("/var/log/a/b/c", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // An existing path returns 0 as well, so `mkDirP` can be called before every write.
    EXPECT_EQ(mkDirP("/var/log/a/b/c"), 0);  // existing: nothing to do
}

// Printer text that tries to speak for the backend: line ends, carriage
// returns, escape bytes and scheduler prefixes in messages and keywords.
TEST(backendStatusReport, PrinterTextYieldsOnlyTheReportsOwnLines) {
    // Each part of this text tries to inject something: a bare \r, PPD: and ATTR: lines, an escape
    // sequence with BEL and DEL, and a \x01 followed by an INFO: prefix.
    const std::string hostile =
        "media-empty-warning Tray 1\rPPD: *cupsFilter2: \"evil\"\r\n"
        "PPD: *Option: True\n"
        "ATTR: marker-levels=100\n"
        "toner-low\r\nATTR:evil Toner\x1b[2J\x07 low\x7f\n"
        "Door-Open\x01INFO: x Door\tis open\n";
    StatusSession session(hostile);
    BidiStatusEntry *first = parseStatus(&session);
    ASSERT_NE(first, nullptr);
    std::vector<std::pair<std::string, std::string>> entries;
    for (BidiStatusEntry *e = first; e != nullptr; e = e->next)
        entries.push_back({e->printerState, e->message});
    std::string report = reportOf(entries);
    // As expected here, control bytes inside messages come out as spaces ("Toner [2J  low "), and
    // keywords keep only lowercase letters and hyphens ("Door-Open\x01INFO:" gives "oor-pen").
    // Lines whose keyword has nothing left, such as "PPD:" and "ATTR: ", give no entry.
    EXPECT_EQ(report,
              "STATE: none\n"
              "STATE:+media-empty-warning\n"
              "STATE:+toner-low\n"
              "STATE:+evil\n"
              "STATE:+oor-pen\n"
              "INFO: \n"
              "INFO: Tray 1 PPD: *cupsFilter2: \"evil\"; "
              "Toner [2J  low ; "
              "x Door is open\n");
    for (const std::string &line : splitLines(report)) {
        // `rfind(prefix, 0) == 0` is a prefix test; every line must be one of the report's own two
        // kinds.
        EXPECT_TRUE(line.rfind("STATE:", 0) == 0 || line.rfind("INFO:", 0) == 0) << line;
    }
}

TEST(backendStatusReport, UnparsableTextGivesNoEntries) {
    for (const char *text : {"", "\n\n  \n", "PPD: x\nATTR: y\n", "\x01\x02\n"}) {
        StatusSession session(text);
        EXPECT_EQ(parseStatus(&session), nullptr) << text;
    }
    StatusSession none(std::string("none"));
    // With `statusLength` at 0 even "none" gives nothing, so the parser goes by `statusLength` and
    // not by the string's own length.
    none.statusLength = 0;
    EXPECT_EQ(parseStatus(&none), nullptr);
    EXPECT_EQ(parseStatus(nullptr), nullptr);
}

}  // namespace
