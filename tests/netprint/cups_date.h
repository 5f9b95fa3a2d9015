// libcups's HTTP date text, for comparing quayd's own with it.
#pragma once

#include <cstdint>
#include <string>

namespace netprint_test {

// The times libcups can be given: its time_t is the platform's own, 32
// bits on a 32-bit target even where the suite is built with a 64-bit one.
std::int64_t cups_time_min();
std::int64_t cups_time_max();

// httpGetDateString(t); t must lie within the span above.
std::string cups_date(std::int64_t t);

}  // namespace netprint_test
