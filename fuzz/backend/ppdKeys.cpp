// The PPD keys that configure the bidi session. Invariants: a value is
// only ever read from a line of the form *Keyword:<blanks>"<letters and
// digits>", and is exactly what stands between the quotes; a PPD accepted
// by readPpdKeys names a plug-in of letters and digits and an interval of
// 0 or more.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/common/backendConstants.h"
#include "backend/common/bidiSession.h"
#include "backend/common/ppdKeys.h"
#include "fuzz/fuzzCheck.h"

namespace {

bool lettersAndDigits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The line holds "*", then somewhere ":", blanks and the quoted value.
void checkLineValue(const std::string &line) {
    std::optional<std::string> value = ppdLineValue(line.c_str());
    if (!value) return;
    FUZZ_CHECK(lettersAndDigits(*value));
    FUZZ_CHECK(line[0] == '*');
    std::string quoted = "\"" + *value + "\"";
    size_t at = line.find(quoted);
    FUZZ_CHECK(at != std::string::npos);
    bool found = false;
    for (; at != std::string::npos && !found; at = line.find(quoted, at + 1)) {
        size_t blanks = at;
        while (blanks > 0 && (line[blanks - 1] == ' ' || line[blanks - 1] == '\t')) blanks--;
        found = blanks < at && blanks > 1 && line[blanks - 1] == ':';
    }
    FUZZ_CHECK(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    // Each line on its own, as the reader meets it (up to its line end).
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        std::string line(input.substr(start, end == std::string_view::npos ? end : end + 1 - start));
        checkLineValue(line.substr(0, strlen(line.c_str())));
        start = end == std::string_view::npos ? input.size() : end + 1;
    }

    MemoryFile ppd(data, size);
    BidiSession session;
    int result = readPpdKeys(ppd.path(), &session);
    if (session.pluginName) FUZZ_CHECK(lettersAndDigits(*session.pluginName));
    if (result == 0)
        FUZZ_CHECK(session.pluginName && session.readInterval >= 0);
    else
        FUZZ_CHECK(result == -1);
    return 0;
}
