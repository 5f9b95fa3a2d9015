// HTTP dates as the Date header carries them: RFC 1123 form in GMT, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT", the same text libcups's
// httpGetDateString gives. Done here so quayd-spool, started once per
// connection, needs no shared library for one function.
#pragma once

#include <time.h>

#include <cstddef>

namespace netprint {

// Room for any time_t's date text, NUL included.
inline constexpr std::size_t kHttpDateSize = 48;

// Writes the date text of `t` (seconds since the epoch) into `out`,
// NUL-terminated. The number of characters written, or -1 when `size` is
// too small (then `out` holds an empty text if it has room for one).
// Every time_t has a text: years before 1 come out as 0 and negatives, the
// way libcups prints them, and no value overflows.
int http_date_format(time_t t, char *out, std::size_t size);

// The date text of `t` in a module-owned buffer, overwritten by the next call.
const char *http_date(time_t t);

}  // namespace netprint
