// HTTP dates: the same text as libcups's httpGetDateString, which
// quayd-spool no longer links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "netprint/common/http_date.h"
#include "tests/netprint/cups_date.h"

namespace {

using netprint::http_date;
using netprint::http_date_format;

// The span libcups formats soundly: gmtime succeeds and tm_year + 1900
// still fits an int. Outside it libcups crashes or prints a wrapped year.
constexpr std::int64_t kCupsEarliest = -67768040609740800LL;  // 1 Jan -2147481748
constexpr std::int64_t kCupsLatest = 67767976233532799LL;     // 31 Dec 2147483647 23:59:59

using netprint_test::cups_date;

// Whether libcups can be given t at all (its time_t is 32 bits on a 32-bit
// target, where quayd's is 64).
bool cups_takes(std::int64_t t) {
    return t >= netprint_test::cups_time_min() && t <= netprint_test::cups_time_max();
}

TEST(netprintHttpDate, KnownDates) {
    const struct {
        std::int64_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107542399LL, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400LL, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {-2208988800LL, "Mon, 01 Jan 1900 00:00:00 GMT"},
        {-62135596800LL, "Mon, 01 Jan 1 00:00:00 GMT"},
        {-62135596801LL, "Sun, 31 Dec 0 23:59:59 GMT"},
        {-62167219200LL, "Sat, 01 Jan 0 00:00:00 GMT"},
        {-62167219201LL, "Fri, 31 Dec -1 23:59:59 GMT"},
        {253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800LL, "Sat, 01 Jan 10000 00:00:00 GMT"},
        {kCupsEarliest, "Thu, 01 Jan -2147481748 00:00:00 GMT"},
        {kCupsLatest, "Tue, 31 Dec 2147483647 23:59:59 GMT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        char out[netprint::kHttpDateSize];
        EXPECT_EQ(http_date_format(static_cast<time_t>(c.t), out, sizeof out),
                  static_cast<int>(std::string(c.text).size()));
        EXPECT_STREQ(out, c.text);
        if (cups_takes(c.t)) {
            EXPECT_EQ(cups_date(c.t), c.text);  // the table itself agrees with libcups
        }
    }
}

TEST(netprintHttpDate, SameTextAsLibcups) {
    // Every day from 1583 to 2500 at a time of day that moves through the
    // whole day, then random times over all that libcups handles.
    // (Within the times libcups takes: 1901 to 2038 for a 32-bit time_t.)
    const std::int64_t from = std::max<std::int64_t>(-12212553600LL, netprint_test::cups_time_min());  // 1583
    const std::int64_t to = std::min<std::int64_t>(16725225600LL, netprint_test::cups_time_max());     // 2500
    for (std::int64_t t = from; t < to; t += 86400 + 7919) {
        ASSERT_EQ(std::string(http_date(static_cast<time_t>(t))), cups_date(t)) << t;
    }
    std::mt19937_64 random(20261217);
    std::uniform_int_distribution<std::int64_t> any(
        std::max<std::int64_t>(kCupsEarliest, netprint_test::cups_time_min()),
        std::min<std::int64_t>(kCupsLatest, netprint_test::cups_time_max()));
    std::uniform_int_distribution<std::int64_t> near(
        std::max<std::int64_t>(-100LL * 366 * 86400, netprint_test::cups_time_min()),
        std::min<std::int64_t>(200LL * 366 * 86400, netprint_test::cups_time_max()));
    for (int i = 0; i < 200000; ++i) {
        std::int64_t t = (i % 2 == 0) ? any(random) : near(random);
        ASSERT_EQ(std::string(http_date(static_cast<time_t>(t))), cups_date(t)) << t;
    }
}

TEST(netprintHttpDate, ExtremeTimesAndSmallBuffers) {
    // Beyond libcups's span every time still has a text and nothing overflows.
    for (std::int64_t t : {INT64_MIN, INT64_MIN + 1, kCupsEarliest - 1, kCupsLatest + 1, INT64_MAX}) {
        SCOPED_TRACE(t);
        char out[netprint::kHttpDateSize];
        int n = http_date_format(static_cast<time_t>(t), out, sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(out).size(), static_cast<std::size_t>(n));
        EXPECT_EQ(std::string(out).substr(n - 4), " GMT");
    }
    char out[netprint::kHttpDateSize];
    EXPECT_EQ(http_date_format(INT64_MIN, out, sizeof out),
              static_cast<int>(std::string("Sun, 27 Jan -292277022657 08:29:52 GMT").size()));
    EXPECT_STREQ(out, "Sun, 27 Jan -292277022657 08:29:52 GMT");
    char small[29];  // one short of "Thu, 01 Jan 1970 00:00:00 GMT" and its NUL
    EXPECT_EQ(http_date_format(0, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    char exact[30];
    EXPECT_EQ(http_date_format(0, exact, sizeof exact), 29);
    EXPECT_STREQ(exact, "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
