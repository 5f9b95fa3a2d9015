// Test shim, preloaded into a backend: answers for devices that the test's
// device files cannot be.
//
// - The IEEE 1284 device-ID request on a regular file with content answers
//   with that content (the raw reply: two length bytes and the ID text); on
//   an empty file it fails with ENOTTY, as a device without an ID does. On
//   a named pipe (a device the backend may print to) the reply is the
//   content of the file beside it with ".id" added to its name.
// - Opening the path in BACKEND_OPEN_FAIL_PATH fails with the error number
//   in BACKEND_OPEN_FAIL_ERRNO (e.g. EBUSY, which plain files cannot give).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/common/backendConstants.h"
#include "tests/common/libcNames.h"

namespace {

bool failsToOpen(const char *path) {
    const char *failPath = getenv("BACKEND_OPEN_FAIL_PATH");
    const char *error = getenv("BACKEND_OPEN_FAIL_ERRNO");
    if (failPath == nullptr || error == nullptr || strcmp(path, failPath) != 0) return false;
    errno = atoi(error);
    return true;
}

mode_t modeArgument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// The ID of the named pipe open as fd, from the file "<its path>.id".
ssize_t pipeId(int fd, char *buffer) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 4);
    if (length <= 0) return -1;
    memcpy(path + length, ".id", 4);
    int idFd = open(path, O_RDONLY | O_CLOEXEC);
    if (idFd < 0) return -1;
    ssize_t n = pread(idFd, buffer, backend::kDeviceIdBytes, 0);
    close(idFd);
    return n;
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    using OpenFn = int (*)(const char *, int, ...);
    static OpenFn realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, kLibcOpen));
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    if (failsToOpen(path)) return -1;
    return realOpen(path, flags, mode);
}

#ifndef SUITE_OPEN_IS_OPEN64
extern "C" int open64(const char *path, int flags, ...) {
    using OpenFn = int (*)(const char *, int, ...);
    static OpenFn realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    if (failsToOpen(path)) return -1;
    return realOpen(path, flags, mode);
}
#endif

extern "C" int ioctl(int fd, unsigned long request, ...) {
    using IoctlFn = int (*)(int, unsigned long, ...);
    static IoctlFn realIoctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, kLibcIoctl));
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    struct stat info;
    if (request != backend::kUsbGetDeviceIdRequest || fstat(fd, &info) != 0 ||
        !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        return realIoctl(fd, request, argument);
    }
    char *buffer = static_cast<char *>(argument);
    memset(buffer, 0, backend::kDeviceIdBytes);
    ssize_t n = S_ISREG(info.st_mode) ? pread(fd, buffer, backend::kDeviceIdBytes, 0) : pipeId(fd, buffer);
    if (n <= 0) {
        errno = ENOTTY;
        return -1;
    }
    return 0;
}
