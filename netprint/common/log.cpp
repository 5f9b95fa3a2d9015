#include "netprint/common/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"

namespace {

const char *g_program = "quayd";

// Where the lines go: standard error, or for a pipe or terminal a private
// non-blocking opening of it (standard error's own description is shared
// with other processes, whose writes must keep blocking). Looked at again
// whenever standard error becomes something else.
struct Sink {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    netprint::Fd own;  // the private opening, when there is one
    bool known = false;
};
Sink g_sink;
// Lines dropped since the last one written.
unsigned long g_dropped = 0;

// Writes `len` bytes of a line without waiting: the count written, or -1
// (EAGAIN when standard error is full).
ssize_t write_now(const char *line, std::size_t len) {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return -1;
    mode_t type = st.st_mode & S_IFMT;
    if (!g_sink.known || st.st_dev != g_sink.dev || st.st_ino != g_sink.ino || type != g_sink.type) {
        g_sink.own.reset();
        if (type == S_IFIFO || type == S_IFCHR) {
            g_sink.own.reset(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        }
        g_sink.dev = st.st_dev;
        g_sink.ino = st.st_ino;
        g_sink.type = type;
        g_sink.known = true;
    }
    ssize_t n;
    do {
        if (type == S_IFSOCK) {
            n = send(STDERR_FILENO, line, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (g_sink.own.get() >= 0) {
            n = write(g_sink.own.get(), line, len);
        } else if (type == S_IFIFO || type == S_IFCHR) {
            // No private opening (no /proc): write only when there is room.
            pollfd p = {STDERR_FILENO, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1) {
                errno = EAGAIN;
                return -1;
            }
            n = write(STDERR_FILENO, line, len);
        } else {
            n = write(STDERR_FILENO, line, len);
        }
    } while (n < 0 && errno == EINTR);
    return n;
}

// Appends `text` to `line` (holding *len bytes, room for `size`), with every
// control byte and backslash written as an escape ("\x1b", "\\"), so that no
// text of a client can end a line or start one; an escape that does not fit
// whole is left out with the rest.
void append_escaped(char *line, std::size_t size, std::size_t *len, const char *text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        char esc[4] = {static_cast<char>(c)};
        std::size_t n = 1;
        if (c == '\\') {
            esc[1] = '\\';
            n = 2;
        } else if (c < 0x20 || c == 0x7f) {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = kHex[c >> 4];
            esc[3] = kHex[c & 0xf];
            n = 4;
        }
        if (*len + n > size) return;
        for (std::size_t i = 0; i < n; ++i) line[(*len)++] = esc[i];
    }
}

}  // namespace

void log_set_program(const char *name) { g_program = name; }

void log_message(int priority, const char *fmt, ...) {
    int saved_errno = errno;
    char text[netprint::kLogLineSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);

    char line[netprint::kLogLineSize];
    std::size_t len = 0;
    const std::size_t room = sizeof line - 1;  // the line end always fits
    auto advance = [&](int n) {
        if (n > 0) len += static_cast<std::size_t>(n) < room - len ? static_cast<std::size_t>(n) : room - len;
    };
    // The journal takes "<N>" at the start of a line as its priority; read
    // anywhere else it would be part of the text.
    const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    if (journal) advance(std::snprintf(line, room + 1, "<%d>", LOG_PRI(priority)));
    advance(std::snprintf(line + len, room + 1 - len, "%s: ", g_program));
    append_escaped(line, room, &len, text);
    line[len++] = '\n';

    // Once standard error takes lines again, it is told how many it missed
    // first. One write a line: a short one is not continued, which could
    // split the line; a line that would wait is dropped and counted.
    if (g_dropped > 0) {
        char pri[8] = "";
        if (journal) std::snprintf(pri, sizeof pri, "<%d>", LOG_PRI(LOG_WARNING));
        char note[128];
        int n = std::snprintf(note, sizeof note, "%s%s: %lu log lines dropped: standard error was full\n",
                              pri, g_program, g_dropped);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof note ||
            write_now(note, static_cast<std::size_t>(n)) < 0) {
            ++g_dropped;
            errno = saved_errno;
            return;
        }
        g_dropped = 0;
    }
    if (write_now(line, len) < 0 && errno == EAGAIN) ++g_dropped;
    errno = saved_errno;
}
