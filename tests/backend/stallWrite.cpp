// Test shim, preloaded into the pump driver: a printer that stalls. The
// first BACKEND_STALL_WRITES writes to descriptor BACKEND_STALL_FD send
// nothing and wait until a signal arrives, then fail with EINTR, as a
// device write does when the backend's alarm cuts it off. With
// BACKEND_STALL_LOG set, each stalled write first appends to that file the
// time left on the process's alarm, in microseconds, one line each.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

int envInt(const char *name, int fallback) {
    const char *value = getenv(name);
    return value != nullptr ? atoi(value) : fallback;
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
    using WriteFn = ssize_t (*)(int, const void *, size_t);
    static WriteFn realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    static int stallFd = envInt("BACKEND_STALL_FD", -1);
    static int stallsLeft = envInt("BACKEND_STALL_WRITES", 0);
    if (fd == stallFd && stallsLeft > 0) {
        stallsLeft--;
        if (const char *log = getenv("BACKEND_STALL_LOG")) {
            itimerval left = {};
            getitimer(ITIMER_REAL, &left);
            char line[32];
            int n =
                snprintf(line, sizeof line, "%lld\n",
                         static_cast<long long>(left.it_value.tv_sec) * 1000000LL + left.it_value.tv_usec);
            int logFd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (logFd >= 0) {
                realWrite(logFd, line, n);
                close(logFd);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigsuspend(&none);
        errno = EINTR;
        return -1;
    }
    return realWrite(fd, buffer, count);
}
