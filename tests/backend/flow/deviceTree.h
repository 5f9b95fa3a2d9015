// A device tree of the test's own: the test process moves into a mount
// namespace of its own, in which /dev (and on request /proc) is a fresh
// tmpfs that the test fills with device files; the backends it starts see
// the same tree. The machine's /dev and /proc are never written.
#pragma once

#include <sys/types.h>

#include <string>

class DeviceTree {
public:
    DeviceTree() = default;
    // Returns this process to the mount namespace it had before enter().
    ~DeviceTree();
    DeviceTree(const DeviceTree &) = delete;
    DeviceTree &operator=(const DeviceTree &) = delete;

    // Enters a new mount namespace (the process must not have threads yet)
    // and covers /dev with a tmpfs that keeps the real null, zero, urandom,
    // ptmx and pts. With coverProc, also covers /proc with a tmpfs whose
    // "self" and "thread-self" lead into a fresh procfs. Returns false when
    // any step fails.
    bool enter(bool coverProc = false);

    // Creates a regular file (with content), a directory, or a unix socket
    // (whose open fails with ENXIO) at path, making missing parents. Only
    // paths under a covered /dev or /proc are accepted. Return false on
    // failure.
    bool addFile(const std::string &path, const std::string &content = "");
    bool addDir(const std::string &path);
    bool addSocket(const std::string &path);
    // Creates a named pipe at path (under a covered /dev) to stand in for a
    // printer device, and returns a descriptor of it that reads without
    // blocking; while it is open, opening the pipe for writing does not
    // wait. -1 on failure.
    int addFifo(const std::string &path);

    // With /proc covered: makes /proc/<pid> of the covered tree lead to the
    // process's real directory (for programs that look themselves up by
    // number). Returns false on failure or without a covered /proc.
    bool showProcess(pid_t pid);

private:
    bool covers(const std::string &path) const;
    int savedNamespace_ = -1;
    int socket_ = -1;
    bool devCovered_ = false;
    bool procCovered_ = false;
};

// What can be read from descriptor fd (made non-blocking) right now.
std::string readAvailable(int fd);
