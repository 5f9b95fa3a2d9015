// The log line that names what a migration left out: every name reads back
// exactly, and the line stays within its bound, counting what did not fit.
#include <gtest/gtest.h>

#include <string>

#include "netprint/common/constants.h"
#include "netprint/migrate/left_out.h"

namespace {

TEST(LeftOutQuoted, NamesReadBackExactly) {
    // Quotes and backslashes take a backslash, while control bytes, DEL and non-ASCII bytes become
    // lowercase \xNN. A name longer than kLogNameSize is cut to that many bytes, with "..." after
    // the closing quote.
    struct Case {
        std::string name, quoted;
    } cases[] = {
        {"net", "\"net\""},
        {"a b, c", "\"a b, c\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("line\nfeed\0nul", 13), "\"line\\x0afeed\\x00nul\""},
        {"\x7f\xc3\xa9", "\"\\x7f\\xc3\\xa9\""},
        {std::string(netprint::kLogNameSize, 'a'), "\"" + std::string(netprint::kLogNameSize, 'a') + "\""},
        {std::string(netprint::kLogNameSize + 1, 'a'),
         "\"" + std::string(netprint::kLogNameSize, 'a') + "\"..."},
    };
    for (const Case &c : cases) EXPECT_EQ(left_out_quoted(c.name), c.quoted) << c.quoted;
}

TEST(LeftOutText, JoinsTheEntriesWithWhyEachWasLeftOut) {
    LeftOut left;
    // With nothing left out, the text is empty rather than a zero count.
    EXPECT_EQ(left_out_text(left, 1000), "");
    left_out_add(&left, "etc", "a symbolic link");
    left_out_add(&left, "net/fifo", "a FIFO");
    // Entries appear in the order they were added, each as a quoted name followed by its reason in
    // parentheses, joined by ", ".
    EXPECT_EQ(left_out_text(left, 1000), "\"etc\" (a symbolic link), \"net/fifo\" (a FIFO)");
}

TEST(LeftOutText, StaysWithinItsBoundAndCountsWhatDoesNotFit) {
    LeftOut left;
    for (int i = 0; i < 5000; ++i) left_out_add(&left, "evil/" + std::to_string(i), "not listed");
    EXPECT_EQ(left.count, 5000);
    // Every add is counted, but only the first kLeftOutKept entries are stored.
    EXPECT_EQ(left.items.size(), netprint::kLeftOutKept);
    for (std::size_t size : {0u, 10u, 40u, 100u, 900u, 100000u}) {
        std::string text = left_out_text(left, size);
        EXPECT_LE(text.size(), size) << text;
        // Whole entries only, then the count of the others.
        std::size_t shown = 0;
        // Each "(not listed)" marks one whole entry shown, so shown counts the entries that fit.
        for (std::size_t at = 0; (at = text.find("(not listed)", at)) != std::string::npos; ++at) ++shown;
        // Below 20 bytes even the count may not fit. At larger bounds the text must end with the
        // number not shown: with 3 entries shown, it ends "4997 more".
        if (size >= 20) {
            EXPECT_NE(text.find(" more"), std::string::npos) << text;
            std::string count = std::to_string(5000 - shown) + " more";
            EXPECT_EQ(text.compare(text.size() - count.size(), count.size(), count), 0) << text;
        }
        if (shown > 0) {
            // The 21 characters are the 8 of "\"evil/0\"", one space and the 12 of "(not listed)",
            // so the first added entry is shown first.
            EXPECT_EQ(text.compare(0, 21, "\"evil/0\" (not listed)"), 0) << text;
        }
    }
}

}  // namespace
