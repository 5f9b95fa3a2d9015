// Ending a daemon that leaves its children running when it stops on SIGTERM
// (quayd), together with every process below it, each by its pid; and
// finding what a test left running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Process ids whose parent is `parent`, from the parent field of every
// "/proc/PID/stat" (not every kernel has "/proc/PID/task/TID/children").
std::vector<pid_t> processChildren(pid_t parent);

// Stops `daemon` (SIGSTOP) and then every process below it, each before its
// own children are read, so none starts another meanwhile; sends the daemon
// SIGTERM and SIGCONT and waits for it to end, so it cannot start a new
// child once the others end; then sends SIGTERM and SIGCONT to every
// process collected and waits for each. Whatever has not ended within
// `timeoutMs` gets SIGKILL. Processes that are (or become) this process's
// children are collected. *status: the daemon's wait status when it was
// this process's child, else -1. Returns the pids collected below it.
std::vector<pid_t> processTreeEnd(pid_t daemon, int timeoutMs, int *status);

// Children of this process that are not in `known`, as "PID (NAME)"; each
// one is killed and collected. A subreaper (PR_SET_CHILD_SUBREAPER) gets
// every orphan below it, so after its daemons are ended a non-empty result
// names processes that were left running.
std::vector<std::string> processTreeLeftBehind(const std::vector<pid_t> &known);
