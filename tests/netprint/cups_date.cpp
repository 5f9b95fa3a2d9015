// Built with the platform's own time_t (no _TIME_BITS, see CMakeLists.txt),
// as libcups is: a time_t handed to it must have the width it expects.
#include "tests/netprint/cups_date.h"

#include <cups/cups.h>

#include <limits>

namespace netprint_test {

std::int64_t cups_time_min() { return std::numeric_limits<time_t>::min(); }

std::int64_t cups_time_max() { return std::numeric_limits<time_t>::max(); }

std::string cups_date(std::int64_t t) { return httpGetDateString(static_cast<time_t>(t)); }

}  // namespace netprint_test
