// LD_PRELOAD shim for quayd's tests: the daemon's accept4, made to fail or
// watched.
//
//   NETPRINT_ACCEPT_FAIL=E1,E2,...  the first calls fail with these errno
//                                   values, one each, and take no connection
//   NETPRINT_ACCEPT_LOG=PATH        one line per call, written with a single
//                                   write: "NS RESULT", NS the CLOCK_MONOTONIC
//                                   time in nanoseconds as the call returns,
//                                   RESULT the descriptor or -ERRNO
//
// The log is opened when the shim is loaded, so that it is written even when
// the daemon has no descriptor left. LD_PRELOAD is taken out of the
// environment then, so the daemon's children run without the shim.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFailures = 16;

int g_failures[kMaxFailures];
int g_failure_count = 0;
int g_next_failure = 0;
int g_log = -1;

__attribute__((constructor)) void load() {
    if (const char *fail = std::getenv("NETPRINT_ACCEPT_FAIL")) {
        const char *p = fail;
        while (*p && g_failure_count < kMaxFailures) {
            char *end;
            long err = std::strtol(p, &end, 10);
            if (end == p) break;
            g_failures[g_failure_count++] = static_cast<int>(err);
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (const char *log = std::getenv("NETPRINT_ACCEPT_LOG")) {
        g_log = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    unsetenv("LD_PRELOAD");
}

void log_result(int result) {
    if (g_log < 0) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    int n = std::snprintf(line, sizeof line, "%lld %d\n", now.tv_sec * 1000000000LL + now.tv_nsec, result);
    (void)!write(g_log, line, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int accept4(int sock, sockaddr *addr, socklen_t *len, int flags) {
    if (g_next_failure < g_failure_count) {
        int err = g_failures[g_next_failure++];
        log_result(-err);
        errno = err;
        return -1;
    }
    using Accept4 = int (*)(int, sockaddr *, socklen_t *, int);
    static Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    int fd = real(sock, addr, len, flags);
    int saved = errno;
    log_result(fd >= 0 ? fd : -saved);
    errno = saved;
    return fd;
}
