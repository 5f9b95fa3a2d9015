// The PPD keyword lines that configure the bidi session.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/common/bidiSession.h"
#include "backend/common/ppdKeys.h"
#include "tests/backend/backendHarness.h"

namespace {

// One ppdLineValue input and the value expected from it.
struct LineCase {
    const char *line;
    const char *value;  // null: no value
};

// A line yields a value only when it has a star, a colon, at least one space or tab, and a
// non-empty quoted value of letters and digits. Text after the closing quote is ignored. The
// interval row shows that digits are not required at this level; the number is parsed later.
constexpr LineCase kLineCases[] = {
    {"*duplinkPlugin: \"zv100\"\n", "zv100"},
    {"*duplinkPlugin:\t\"zv100\"\n", "zv100"},
    {"*duplinkPlugin:  \t \"Zv100\"", "Zv100"},
    {"*duplinkPlugin: \"zv100\" trailing text\n", "zv100"},
    {"*duplinkPlugin:\"zv100\"\n", nullptr},      // no blank after the colon
    {"*duplinkPlugin: zv100\n", nullptr},         // no quotes
    {"*duplinkPlugin: \"zv-100\"\n", nullptr},    // hyphen
    {"*duplinkPlugin: \"zv.100\"\n", nullptr},    // dot
    {"*duplinkPlugin: \"../zv\"\n", nullptr},     // path
    {"*duplinkPlugin: \"\"\n", nullptr},          // empty
    {"duplinkPlugin: \"zv100\"\n", nullptr},      // no star
    {"*% *duplinkPlugin: \"zv100\"\n", "zv100"},  // any keyword matches the pattern
    {"*duplinkReadInterval: \"12abc\"\n", "12abc"},
};

// ASSERT stops a row whose value is missing before the optional is dereferenced.
TEST(backendPpdKeys, LineValueTable) {
    for (const LineCase &row : kLineCases) {
        std::optional<std::string> value = ppdLineValue(row.line);
        if (row.value == nullptr) {
            EXPECT_FALSE(value.has_value()) << row.line;
        } else {
            ASSERT_TRUE(value.has_value()) << row.line;
            EXPECT_EQ(*value, row.value) << row.line;
        }
    }
}

// Expected readPpdKeys return (0 or -1) and the session fields it leaves behind.
struct PpdCase {
    const char *what;
    const char *body;
    int result;
    const char *plugin;  // null: none stored
    int interval;
};

// readInterval takes leading digits only ("12abc" gives 12, "abc" gives 0). A negative or
// overflowing interval returns -1 and stores -1. A bad later plugin line clears an earlier name. A
// missing plugin returns -1 even though the interval is still stored. A final line without a
// newline is still read.
constexpr PpdCase kPpdCases[] = {
    {"plugin and interval", "*duplinkPlugin: \"zv100\"\n*duplinkReadInterval: \"5\"\n", 0, "zv100", 5},
    {"tab after colon", "*duplinkPlugin:\t\"zv100\"\n*duplinkReadInterval:\t\"7\"\n", 0, "zv100", 7},
    {"no interval", "*duplinkPlugin: \"zv100\"\n", 0, "zv100", 0},
    {"later plugin wins", "*duplinkPlugin: \"first\"\n*duplinkPlugin: \"second\"\n", 0, "second", 0},
    {"later bad plugin line clears", "*duplinkPlugin: \"first\"\n*duplinkPlugin: \"se-cond\"\n", -1, nullptr,
     0},
    {"interval with letters", "*duplinkPlugin: \"zv\"\n*duplinkReadInterval: \"12abc\"\n", 0, "zv", 12},
    {"interval letters only", "*duplinkPlugin: \"zv\"\n*duplinkReadInterval: \"abc\"\n", 0, "zv", 0},
    {"negative interval", "*duplinkPlugin: \"zv\"\n*duplinkReadInterval: \"-5\"\n", -1, "zv", -1},
    {"interval too large", "*duplinkPlugin: \"zv\"\n*duplinkReadInterval: \"99999999999\"\n", -1, "zv", -1},
    {"no plugin", "*duplinkReadInterval: \"5\"\n", -1, nullptr, 5},
    {"plugin without quotes", "*duplinkPlugin: zv100\n", -1, nullptr, 0},
    {"plugin line without end", "*PPD-Adobe: \"4.3\"\n*duplinkPlugin: \"zv100\"", 0, "zv100", 0},
};

TEST(backendPpdKeys, ReadPpdKeysTable) {
    ScratchDir dir;
    // Each row rewrites the same file and reads it into a fresh session, so nothing carries over
    // between rows.
    for (const PpdCase &row : kPpdCases) {
        std::string path = dir.file("case.ppd");
        writeFile(path, row.body);
        BidiSession session;
        EXPECT_EQ(readPpdKeys(path.c_str(), &session), row.result) << row.what;
        if (row.plugin == nullptr) {
            EXPECT_FALSE(session.pluginName.has_value()) << row.what;
        } else {
            ASSERT_TRUE(session.pluginName.has_value()) << row.what;
            EXPECT_EQ(*session.pluginName, row.plugin) << row.what;
        }
        EXPECT_EQ(session.readInterval, row.interval) << row.what;
    }
}

TEST(backendPpdKeys, UnreadablePpdIsRefused) {
    BidiSession session;
    // Both a null path and a file that does not exist return -1.
    EXPECT_EQ(readPpdKeys(nullptr, &session), -1);
    EXPECT_EQ(readPpdKeys("/nonexistent/test.ppd", &session), -1);
}

TEST(backendPpdKeys, OverlongLineArrivesInPieces) {
    // A line longer than the line buffer is read in pieces of 8191
    // characters; a keyword that starts a piece is read like a line of its own.
    ScratchDir dir;
    std::string path = dir.file("long.ppd");
    // 8191 filler characters fill the first piece exactly, so the keyword begins the second piece.
    writeFile(path, std::string(8191, 'x') + "*duplinkPlugin: \"zv100\"\n");
    BidiSession session;
    EXPECT_EQ(readPpdKeys(path.c_str(), &session), 0);
    // value_or turns a missing name into a failed comparison instead of an exception.
    EXPECT_EQ(session.pluginName.value_or(""), "zv100");
}

}  // namespace
