#include "netprint/common/http_date.h"

#include <cstdint>
#include <cstdio>

namespace netprint {

namespace {

constexpr const char *kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaysPerEra = 146097;  // 400 Gregorian years
constexpr std::int64_t kEpochShift = 719468;  // days from 0000-03-01 to 1970-01-01

// Floor division, so that times before the epoch fall on the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Proleptic Gregorian date of a day count from 1970-01-01, computed in
// 400-year eras whose years begin on 1 March (so the leap day comes last).
CivilDate civil_from_days(std::int64_t days) {
    days += kEpochShift;
    std::int64_t era = floor_div(days, kDaysPerEra);
    std::int64_t doe = days - era * kDaysPerEra;                               // 0..146096
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    std::int64_t mp = (5 * doy + 2) / 153;                                     // 0 = March
    CivilDate d;
    d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    d.year = yoe + era * 400 + (d.month <= 2 ? 1 : 0);
    return d;
}

}  // namespace

int http_date_format(time_t t, char *out, std::size_t size) {
    std::int64_t seconds = static_cast<std::int64_t>(t);
    // Split without forming days * 86400, which overflows for the earliest times.
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t of_day = seconds % kSecondsPerDay;
    if (of_day < 0) {
        of_day += kSecondsPerDay;
        days -= 1;
    }
    // 1970-01-01 was a Thursday.
    std::int64_t weekday = days % 7 + 4;
    weekday = (weekday % 7 + 7) % 7;
    CivilDate d = civil_from_days(days);
    int n = std::snprintf(out, size, "%s, %02d %s %lld %02d:%02d:%02d GMT", kDayNames[weekday], d.day,
                          kMonthNames[d.month - 1], static_cast<long long>(d.year),
                          static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                          static_cast<int>(of_day % 60));
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return n;
}

const char *http_date(time_t t) {
    static char text[kHttpDateSize];
    http_date_format(t, text, sizeof text);
    return text;
}

}  // namespace netprint
