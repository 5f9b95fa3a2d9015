// Opening a path that only root and one account can change: the check that
// OpenSSH makes (StrictModes, secure_path) before it trusts a file, made
// one step at a time on descriptors so that nothing checked can be swapped
// before it is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Why `st` cannot be trusted for `account`: "owned by another account" or
// "writable by group or others"; nullptr when root or `account` owns it and
// only its owner can write it.
const char *trusted_fault(const struct stat &st, uid_t account);

// Opens `path` (from "/" when absolute, else relative to `at`, AT_FDCWD for
// the working directory) one component at a time. The directory it starts
// from and every directory passed through must pass trusted_fault; a
// symbolic link, anywhere on the way and also in the last place, is
// followed only when root or `account` owns it (its directory having passed
// already), at most kMaxTrustedLinks of them. The last component is opened
// with `flags` (O_NOFOLLOW and close-on-exec are added) and is not checked:
// that is for the caller, with fstat on the result.
// The descriptor, or -1 with *cause naming the path where the walk stopped
// and why (errno is set).
int trusted_open(int at, const char *path, int flags, uid_t account, std::string *cause);
