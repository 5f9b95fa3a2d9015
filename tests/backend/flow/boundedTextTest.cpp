// Bounded copies into the backends' fixed buffers, and printer text made
// safe for a device-discovery line.
#include <gtest/gtest.h>

#include <string>

#include "backend/common/boundedText.h"

namespace {

// Each buffer is c.size bytes followed by eight '#' guard bytes. boundedAppend returns the length
// the full result would need. With "abc"+"defgh" in 8 bytes, it keeps "abcdefg" and returns 8.
// With "abcdefg"+"xyz", it keeps the start and returns 10.
TEST(backendBoundedText, CopyAndAppendStayInsideTheBuffer) {
    const struct {
        const char *start, *appended;
        size_t size;
        const char *result;
        size_t wanted;
    } cases[] = {
        {"", "abc", 8, "abc", 3},  {"abc", "def", 8, "abcdef", 6},       {"abc", "defgh", 8, "abcdefg", 8},
        {"abc", "d", 4, "abc", 4}, {"abcdefg", "xyz", 8, "abcdefg", 10}, {"", "abc", 1, "", 3},
    };
    for (const auto &c : cases) {
        std::string buffer(c.size + 8, '#');
        boundedCopy(&buffer[0], c.start, c.size);
        EXPECT_EQ(boundedAppend(&buffer[0], c.appended, c.size), c.wanted) << c.start << "+" << c.appended;
        EXPECT_STREQ(buffer.c_str(), c.result);
        // The guard bytes starting at index c.size must be untouched.
        EXPECT_EQ(buffer.substr(c.size), std::string(8, '#')) << "written past the buffer";
    }
    char small[4];
    // The return value is the source length, 6, while only size-1 = 3 characters and the
    // terminator fit.
    EXPECT_EQ(boundedCopy(small, "longer", sizeof small), 6u);
    EXPECT_STREQ(small, "lon");
}

TEST(backendBoundedText, DiscoveryTextCannotEndTheFieldOrTheLine) {
    EXPECT_EQ(discoveryText("ACME Writer 9"), "ACME Writer 9");
    // The literal is split so that 'f' is not read as another hex digit of \x7f. Quote, LF, CR,
    // tab and DEL each become a space.
    EXPECT_EQ(discoveryText("a\"b\nc\rd\te\x7f"
                            "f"),
              "a b c d e f");
    // Bytes above 0x7f, such as UTF-8 é, pass unchanged.
    EXPECT_EQ(discoveryText("Caf\xc3\xa9"), "Caf\xc3\xa9");
}

}  // namespace
