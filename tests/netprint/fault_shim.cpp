// Test shim, preloaded into quayd-spool or quayd-output to bring about the
// faults the spool must survive. NETPRINT_FAULT chooses one:
//   list-kill-before  SIGKILL just before the job list is replaced or deleted
//   list-kill-after   SIGKILL just after it
//   mkdir-race        every directory under the spool root is made by
//                     "another process" just before the program's own mkdir
//   idle-scale        a receive time limit is recorded (seconds, one line,
//                     in NETPRINT_FAULT_RECORD) and set NETPRINT_FAULT_DIVISOR
//                     times shorter
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    static auto real = next<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    if (fault_is("idle-scale") && level == SOL_SOCKET && name == SO_RCVTIMEO && len == sizeof(timeval)) {
        timeval limit = *static_cast<const timeval *>(value);
        if (const char *record = getenv("NETPRINT_FAULT_RECORD")) {
            if (FILE *f = std::fopen(record, "a")) {
                std::fprintf(f, "%ld\n", static_cast<long>(limit.tv_sec));
                std::fclose(f);
            }
        }
        const char *divisor_text = getenv("NETPRINT_FAULT_DIVISOR");
        long divisor = divisor_text ? std::atol(divisor_text) : 1;
        if (divisor < 1) divisor = 1;
        long usec = (static_cast<long>(limit.tv_sec) * 1000000L + limit.tv_usec) / divisor;
        limit.tv_sec = usec / 1000000L;
        limit.tv_usec = usec % 1000000L;
        return real(fd, level, name, &limit, len);
    }
    return real(fd, level, name, value, len);
}
