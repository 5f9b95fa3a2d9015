// Where a test puts what it needs so that it stays reachable, wherever the
// checkout lies: in a home only its owner can enter (/root, 0700), below a
// directory others cannot read, or under /tmp.
//
// A program that a test runs as another account (lp under cupsd, the
// service account, nobody) is never run from the build tree: it is copied
// into a world-readable directory that tests/sandbox makes for each test.
// A test that mounts a private /tmp keeps the checkout and build tree in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Copies the file `from` to `to`, replacing what is there, with `mode`
// (not subject to the umask). true on success.
bool sandboxInstall(const std::string &from, const std::string &to, mode_t mode);

// A copy of the program `from` (mode 0755) in the sandbox's shared
// directory, which every account may enter; made once per test and name.
// The copy's path, or "" when it cannot be made (outside the sandbox too).
std::string sandboxSharedProgram(const std::string &from);

// Mounts a private tmpfs (mode 1777) over /tmp in the calling process's
// mount namespace, which must already be its own and private. Each
// directory of `keep`, and the checkout and build tree the sandbox names,
// stays visible at its path where it lies under /tmp. 0, or -1 with errno
// set.
int sandboxPrivateTmp(const std::vector<std::string> &keep);
