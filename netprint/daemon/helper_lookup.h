// Where quayd finds the programs it starts (quayd-spool, quayd-output,
// quayd-status): on PATH, then in the installed helper directory, and last
// as "./NAME" in its working directory, but only from a place that nobody
// but root and quayd's own account can change.
#pragma once

#include <cstddef>
#include <string>

// The installed helper directory's path of `name` into `out` (capacity
// `size`). 0, or -1 when it does not fit.
int helper_installed_path(const char *name, char *out, std::size_t size);

// Opens "./NAME" for fexecve (O_PATH, close-on-exec) when the working
// directory and the file are owned by root or the account quayd runs as and
// writable by nobody else, a symbolic link is followed only through such
// places, and the file is a regular file. Started from this descriptor,
// what ran is what was checked. The descriptor, or -1 with *cause saying
// why (the system's description of the error when there is no such file).
int helper_open_local(const char *name, std::string *cause);
