#include "netprint/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "netprint/common/constants.h"

namespace {

const char *g_program = "quayd";

}  // namespace

void log_set_program(const char *name) { g_program = name; }

void log_message(int priority, const char *fmt, ...) {
    int saved_errno = errno;
    char line[netprint::kLogLineSize];
    std::size_t len = 0;
    auto room = [&] { return sizeof line - 1 - len; };  // the line end always fits
    auto advance = [&](int n) {
        if (n > 0) len += static_cast<std::size_t>(n) < room() ? static_cast<std::size_t>(n) : room();
    };
    // The journal takes "<N>" at the start of a line as its priority; read
    // anywhere else it would be part of the text.
    if (std::getenv("JOURNAL_STREAM")) advance(std::snprintf(line, room() + 1, "<%d>", LOG_PRI(priority)));
    advance(std::snprintf(line + len, room() + 1, "%s: ", g_program));
    va_list args;
    va_start(args, fmt);
    advance(std::vsnprintf(line + len, room() + 1, fmt, args));
    va_end(args);
    line[len++] = '\n';
    // One write: a short one is not continued, which could split the line.
    ssize_t n;
    do n = write(STDERR_FILENO, line, len);
    while (n < 0 && errno == EINTR);
    errno = saved_errno;
}
