// What a migration leaves out of the new spool, gathered for the one log
// line that names it. Names are quoted so that a name with blanks, commas,
// quotes or control characters reads back exactly; the line is bounded, and
// what does not fit is counted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct LeftOut {
    std::vector<std::string> items;  // the first kLeftOutKept, each `"name" (why)`
    long count = 0;                  // all of them
};

// Records `name` (a path below the old spool root) as left out, for `why`.
void left_out_add(LeftOut *out, std::string_view name, std::string_view why);

// `name` in double quotes, with `"` and `\` escaped by a backslash and every
// byte outside printable ASCII as \xHH; a name longer than kLogNameSize is
// cut there and marked by "..." after the closing quote.
std::string left_out_quoted(std::string_view name);

// The items joined by ", " as far as they fit in `size` characters, followed
// by " and N more" for those that do not (also those past kLeftOutKept); ""
// when nothing was left out. Never longer than `size`.
std::string left_out_text(const LeftOut &out, std::size_t size);
