// The status text format of the bidi format library.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "outside/bidiformat/bidiFormat.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// One table row: what labels failure messages, text is passed with its size so an embedded NUL
// still reaches the parser, result is the expected return value and entries the expected
// keyword/message pairs in order.
struct FormatCase {
    const char *what;
    std::string text;
    int result;
    Entries entries;
};

// Starts from the parser's first entry, lets makeIPPInfo turn it into a linked list and follows
// next until null, collecting each printerState/message pair in list order; with no entry the
// vector stays empty.
Entries entriesOf(BidiParser *parser) {
    Entries entries;
    for (BidiStatusEntry *e = makeIPPInfo(fetchEntryFromParser(parser)); e != nullptr; e = e->next) {
        entries.push_back({e->printerState, e->message});
    }
    return entries;
}

TEST(backendFormat, ParseTable) {
    const FormatCase cases[] = {
        {"one entry",
         "media-empty-warning Tray 1 is empty\n",
         1,
         {{"media-empty-warning", "Tray 1 is empty"}}},
        {"order kept, CR LF and last line without end",
         "b-second two\r\na-first one\r\nc-third",
         3,
         {{"b-second", "two"}, {"a-first", "one"}, {"c-third", ""}}},
        {"tabs and repeated blanks separate",
         "toner-low\t \tToner  low \n",
         1,
         {{"toner-low", "Toner  low "}}},
        {"blank lines skipped", "\n  \nnone\n\n", 1, {{"none", ""}}},
        {"leading blanks skipped", "   none ready\n", 1, {{"none", "ready"}}},
        {"keyword keeps only a-z 0-9 -", "Media_Empty.Warning2 x\n", 1, {{"ediamptyarning2", "x"}}},
        {"control characters in messages",
         "none a\tb\x1b"
         "c\x7f"
         "d\re\n",
         1,
         {{"none", "a b c d e"}}},
        {"line without keyword characters skipped", "PPD: *Foo True\nnone\n", 1, {{"none", ""}}},
        {"text ends at NUL", std::string("none a\0other b\n", 15), 1, {{"none", "a"}}},
        {"empty text", "", -1, {}},
        {"only blanks", " \n\t\r\n", -1, {}},
        {"no keyword anywhere", "ATTR: x\nINFO: y\n", -1, {}},
    };
    // One parser serves every row, so each row's exact entry list also shows that a new parse
    // replaces whatever the row before left behind.
    BidiParser *parser = newParser();
    for (const FormatCase &row : cases) {
        int result = parseParserFromBuff(parser, row.text.data(), static_cast<int>(row.text.size()));
        EXPECT_EQ(result, row.result) << row.what;
        EXPECT_EQ(entriesOf(parser), row.entries) << row.what;
    }
    deleteParser(parser);
}

TEST(backendFormat, LengthLimitsTheText) {
    BidiParser *parser = newParser();
    const char text[] = "none first\ntoner-low second\n";
    // Length 11 covers exactly "none first" plus its line feed (4 + 1 + 5 + 1), so the toner-low
    // line lies past the given length and yields no entry.
    EXPECT_EQ(parseParserFromBuff(parser, text, 11), 1);
    EXPECT_EQ(entriesOf(parser), (Entries{{"none", "first"}}));
    deleteParser(parser);
}

TEST(backendFormat, BadArgumentsAreRefused) {
    BidiParser *parser = newParser();
    EXPECT_EQ(parseParserFromBuff(nullptr, "none\n", 5), -1);
    EXPECT_EQ(parseParserFromBuff(parser, "none\n", -1), -1);
    EXPECT_EQ(parseParserFromBuff(parser, nullptr, 5), -1);
    // The refused parses leave the parser without entries, and null parser or entry arguments give
    // null.
    EXPECT_EQ(fetchEntryFromParser(parser), nullptr);
    EXPECT_EQ(fetchEntryFromParser(nullptr), nullptr);
    EXPECT_EQ(makeIPPInfo(nullptr), nullptr);
    deleteParser(parser);
    deleteParser(nullptr);
}

TEST(backendFormat, FailedParseDropsEarlierEntries) {
    BidiParser *parser = newParser();
    // A failed parse also empties the parser, so the entry from the successful parse just before
    // it is gone.
    ASSERT_EQ(parseParserFromBuff(parser, "none\n", 5), 1);
    ASSERT_EQ(parseParserFromBuff(parser, "\n", 1), -1);
    EXPECT_EQ(fetchEntryFromParser(parser), nullptr);
    deleteParser(parser);
}

}  // namespace
