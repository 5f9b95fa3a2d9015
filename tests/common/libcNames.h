// The C library's symbol names of the calls that the tests' preloaded
// shims replace. On a 32-bit target built with 64-bit time_t and file
// offsets (the top CMakeLists.txt asks for both there) the headers give
// these calls the names of their 64-bit entry points, and a shim's
// definition takes that name too: the next definition is looked up by the
// same name, and `open` is then `open64` itself.
#pragma once

// The declarations that give the calls those names: a shim's definition
// must come after them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#ifdef __USE_TIME_BITS64
inline constexpr char kLibcClockGettime[] = "__clock_gettime64";
inline constexpr char kLibcSetitimer[] = "__setitimer64";
inline constexpr char kLibcSetsockopt[] = "__setsockopt64";
inline constexpr char kLibcIoctl[] = "__ioctl_time64";
#else
inline constexpr char kLibcClockGettime[] = "clock_gettime";
inline constexpr char kLibcSetitimer[] = "setitimer";
inline constexpr char kLibcSetsockopt[] = "setsockopt";
inline constexpr char kLibcIoctl[] = "ioctl";
#endif

#ifdef __USE_FILE_OFFSET64
inline constexpr char kLibcOpen[] = "open64";
#define SUITE_OPEN_IS_OPEN64 1
#else
inline constexpr char kLibcOpen[] = "open";
#endif
