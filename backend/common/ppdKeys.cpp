/*
 * Scans a PPD line by line for the plug-in name and the read interval, taking each value with a
 * POSIX extended regex from a line of the form star, keyword, colon, blanks, quoted letters and
 * digits. The interval text is then turned into an int with -1 marking an unusable value, and
 * readPpdKeys accepts the file only with a stored name and a non-negative interval.
 */
#include "backend/common/ppdKeys.h"

#include <regex.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/common/backendConstants.h"
#include "backend/common/bidiSession.h"

namespace {

// The pattern admits no sign, so a negative result is only the -1 marker for a missing or
// too-large number.
int intervalOf(const char *line) {
    std::optional<std::string> value = ppdLineValue(line);
    if (!value) return -1;
    errno = 0;
    long number = strtol(value->c_str(), nullptr, 10);
    if (errno == ERANGE || number > INT_MAX) return -1;
    return static_cast<int>(number);
}

}  // namespace

std::optional<std::string> ppdLineValue(const char *line) {
    regex_t pattern;
    // Compiled on every call; a compile failure counts as a line without a value.
    if (regcomp(&pattern, backend::kPpdValuePattern, REG_EXTENDED | REG_NEWLINE) != 0) {
        return std::nullopt;
    }
    regmatch_t match[3];
    std::optional<std::string> value;
    // Group 2 is the quoted value; group 1, the keyword, is not checked here.
    if (line != nullptr && regexec(&pattern, line, 3, match, 0) == 0 && match[2].rm_so >= 0) {
        size_t length = static_cast<size_t>(match[2].rm_eo - match[2].rm_so);
        value = std::string(line + match[2].rm_so, std::min<size_t>(length, backend::kPpdLineBytes - 1));
    }
    regfree(&pattern);
    return value;
}

int readPpdKeys(const char *ppdPath, BidiSession *session) {
    if (ppdPath == nullptr || session == nullptr) return -1;
    FILE *ppd = fopen(ppdPath, "r");
    if (ppd == nullptr) return -1;
    char line[backend::kPpdLineBytes];
    // A line longer than 8191 bytes is read in pieces, each matched as a line of its own.
    while (fgets(line, sizeof line, ppd) != nullptr) {
        if (strstr(line, backend::kPluginKeyword) != nullptr) {
            session->pluginName = ppdLineValue(line);
        } else if (strstr(line, backend::kReadIntervalKeyword) != nullptr) {
            // Each interval line overwrites the last; with no such line the session's initial 0
            // stays.
            session->readInterval = intervalOf(line);
        }
    }
    fclose(ppd);
    // A missing interval is allowed, as it reads 0; only a missing name or a -1 rejects the file.
    if (!session->pluginName || session->readInterval < 0) return -1;
    return 0;
}
