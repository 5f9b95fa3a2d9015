// Test shim, preloaded into quayd-spool or quayd-output to bring about the
// faults the spool must survive. NETPRINT_FAULT chooses one:
//   list-kill-before  SIGKILL just before the job list is replaced or deleted
//   list-kill-after   SIGKILL just after it
//   mkdir-race        every directory under the spool root is made by
//                     "another process" just before the program's own mkdir
//   idle-scale        a receive time limit is recorded (seconds, one line,
//                     in NETPRINT_FAULT_RECORD) and set NETPRINT_FAULT_DIVISOR
//                     times shorter
//   deadline-scale    the same for a one-shot real-time timer (setitimer)
//                     that is set
//   time-scale        every time limit made NETPRINT_FAULT_DIVISOR times
//                     shorter: receive and send time limits, and real-time
//                     timers, one-shot and repeating (their interval too)
//   open-log          every open of the path NETPRINT_FAULT_TARGET is
//                     recorded in NETPRINT_FAULT_RECORD: one line with the
//                     CLOCK_MONOTONIC time in nanoseconds
//   clock-scale       CLOCK_MONOTONIC runs NETPRINT_FAULT_DIVISOR times as
//                     fast as it does, from the program's first look at it
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/common/libcNames.h"

namespace {

bool fault_is(const char *name) {
    const char *fault = getenv("NETPRINT_FAULT");
    return fault && std::strcmp(fault, name) == 0;
}

// A path whose last component is the job list's name (or that name alone,
// as a call relative to a directory descriptor gives it).
bool names_job_list(const char *path) {
    static constexpr char kList[] = "quayd-job-list";
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, kList) == 0;
}

template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void record_line(const char *fmt, long long value) {
    if (const char *record = getenv("NETPRINT_FAULT_RECORD")) {
        if (FILE *f = std::fopen(record, "a")) {
            std::fprintf(f, fmt, value);
            std::fclose(f);
        }
    }
}

long fault_divisor() {
    const char *divisor_text = getenv("NETPRINT_FAULT_DIVISOR");
    long divisor = divisor_text ? std::atol(divisor_text) : 1;
    return divisor < 1 ? 1 : divisor;
}

// `limit` recorded in seconds and made NETPRINT_FAULT_DIVISOR times shorter.
timeval scaled(timeval limit) {
    record_line("%lld\n", static_cast<long long>(limit.tv_sec));
    long divisor = fault_divisor();
    long usec = (static_cast<long>(limit.tv_sec) * 1000000L + limit.tv_usec) / divisor;
    limit.tv_sec = usec / 1000000L;
    limit.tv_usec = usec % 1000000L;
    return limit;
}

void note_open(const char *path) {
    const char *target = getenv("NETPRINT_FAULT_TARGET");
    if (!fault_is("open-log") || !target || std::strcmp(path, target) != 0) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    record_line("%lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
}

}  // namespace

extern "C" int rename(const char *from, const char *to) {
    static auto real = next<int (*)(const char *, const char *)>("rename");
    if (names_job_list(to) && fault_is("list-kill-before")) raise(SIGKILL);
    int rc = real(from, to);
    if (names_job_list(to) && fault_is("list-kill-after")) raise(SIGKILL);
    return rc;
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    if (names_job_list(to) && fault_is("list-kill-before")) raise(SIGKILL);
    int rc = real(from_dir, from, to_dir, to);
    if (names_job_list(to) && fault_is("list-kill-after")) raise(SIGKILL);
    return rc;
}

extern "C" int unlink(const char *path) {
    static auto real = next<int (*)(const char *)>("unlink");
    if (names_job_list(path) && fault_is("list-kill-before")) raise(SIGKILL);
    int rc = real(path);
    if (names_job_list(path) && fault_is("list-kill-after")) raise(SIGKILL);
    return rc;
}

extern "C" int mkdir(const char *path, mode_t mode) {
    static auto real = next<int (*)(const char *, mode_t)>("mkdir");
    if (fault_is("mkdir-race") && std::strncmp(path, "/var/spool/quayd/", 17) == 0) {
        real(path, mode);
    }
    return real(path, mode);
}

// The programs make printer directories relative to the spool root.
extern "C" int mkdirat(int dir, const char *path, mode_t mode) {
    static auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
    if (fault_is("mkdir-race") && dir != AT_FDCWD) real(dir, path, mode);
    return real(dir, path, mode);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    static auto real = next<int (*)(int, int, int, const void *, socklen_t)>(kLibcSetsockopt);
    bool scale = (fault_is("idle-scale") && name == SO_RCVTIMEO) ||
                 (fault_is("time-scale") && (name == SO_RCVTIMEO || name == SO_SNDTIMEO));
    if (scale && level == SOL_SOCKET && len == sizeof(timeval)) {
        timeval limit = scaled(*static_cast<const timeval *>(value));
        return real(fd, level, name, &limit, len);
    }
    return real(fd, level, name, value, len);
}

extern "C" int setitimer(__itimer_which_t which, const itimerval *value, itimerval *old) {
    static auto real = next<int (*)(__itimer_which_t, const itimerval *, itimerval *)>(kLibcSetitimer);
    if (which == ITIMER_REAL && value && value->it_value.tv_sec > 0) {
        bool one_shot = value->it_interval.tv_sec == 0 && value->it_interval.tv_usec == 0;
        if ((fault_is("deadline-scale") && one_shot) || fault_is("time-scale")) {
            itimerval timer = *value;
            timer.it_value = scaled(timer.it_value);
            if (!one_shot) timer.it_interval = scaled(timer.it_interval);
            return real(which, &timer, old);
        }
    }
    return real(which, value, old);
}

extern "C" int clock_gettime(clockid_t id, timespec *ts) {
    static auto real = next<int (*)(clockid_t, timespec *)>(kLibcClockGettime);
    int rc = real(id, ts);
    if (rc != 0 || id != CLOCK_MONOTONIC || !fault_is("clock-scale")) return rc;
    static long long start = -1;
    long long ns = ts->tv_sec * 1000000000LL + ts->tv_nsec;
    if (start < 0) start = ns;
    ns = start + (ns - start) * fault_divisor();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return rc;
}

namespace {

// open and open64 alike: noted, then passed on with the mode when one comes.
int pass_open(const char *name, const char *path, int flags, va_list args) {
    using Open = int (*)(const char *, int, ...);
    note_open(path);
    mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name))(path, flags, mode);
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = pass_open(kLibcOpen, path, flags, args);
    va_end(args);
    return fd;
}

#ifndef SUITE_OPEN_IS_OPEN64
extern "C" int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = pass_open("open64", path, flags, args);
    va_end(args);
    return fd;
}
#endif
