// Whether the tests run under qemu-user: a cross build's tests run there
// (tools/cross). The few that cannot hold under the emulator skip
// themselves there alone, with one of the reasons below; a native run
// keeps them all.
#pragma once

#include <cstdlib>

#ifdef SUITE_EMULATED
inline constexpr bool kSuiteEmulated = true;
#else
inline constexpr bool kSuiteEmulated = false;
#endif

// qemu-user runs each system call of the program as its own call on the
// build machine: /proc/PID/syscall names the build machine's call.
inline constexpr char kEmulatedSyscalls[] =
    "qemu-user: /proc/PID/syscall shows the build machine's system calls, not the target's";
// The build machine's Ghostscript cannot load the target's vector driver.
inline constexpr char kEmulatedGhostscript[] =
    "qemu-user: the build machine's gs cannot load the target's driver";
// A program started from a close-on-exec descriptor (fexecve) has no path
// that the emulator, started by binfmt_misc, could open: the kernel
// refuses the start (ENOENT).
inline constexpr char kEmulatedExecFd[] =
    "qemu-user: binfmt_misc cannot start a program from a close-on-exec descriptor";
// Seen under qemu-user 7.2 and not diagnosed further: a SIGTERM held
// outside ppoll's own signal mask does not end quayd-output's wait on a
// printer that takes nothing (it ended a minute later).
inline constexpr char kEmulatedPpollSignal[] =
    "qemu-user: a signal held outside ppoll's mask is not seen in the wait";
// The printer application's jobs abort under qemu-user (seen in a cross
// build's run; it renders through the build machine's gs, as the filter's
// Ghostscript tests do): not examined further yet.
inline constexpr char kEmulatedPrinterApp[] =
    "qemu-user: the printer application's jobs abort (its renderers run the build machine's gs)";
// Seen under qemu-user 7.2 with the build machine busy (and with the
// sandbox of before, so not its process namespace): quayd, its SIGTERM
// handler set before it listens, sometimes ends by SIGTERM itself, before
// its start line, when the signal comes as it starts its outputs.
inline constexpr char kEmulatedEarlySignal[] =
    "qemu-user: a SIGTERM as quayd starts sometimes ends it as if it had no handler";
// Seen under qemu-user 7.2: avahi's D-Bus glue in the printer application
// fails its assertion "dbus_connection_get_dispatch_status(...) ==
// DBUS_DISPATCH_DATA_REMAINS" and aborts as the server starts.
inline constexpr char kEmulatedAvahiClient[] =
    "qemu-user: avahi's D-Bus client aborts in the printer application as it starts";
// qemu-user starts threads of its own, which take process numbers.
inline constexpr char kEmulatedThreads[] = "qemu-user: the emulator's own threads take process numbers";

// Whether the tests run in the user namespace of tools/cross/emulated,
// where qemu is registered privately: as in any user namespace but the
// machine's first, device nodes (mknod), loop mounts and mounts over /proc
// are refused there.
inline bool suiteInEmulatedNamespace() { return std::getenv("SUITE_EMULATED_NAMESPACE") != nullptr; }
inline constexpr char kEmulatedNamespace[] =
    "in tools/cross/emulated's user namespace: no device nodes, loop mounts or mounts over /proc";
