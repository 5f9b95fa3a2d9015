// The spool step: copies a PostScript job into the temporary spool file
// while it captures the page-device features that the job requests.
#ifndef FILTER_SPOOL_H
#define FILTER_SPOOL_H

#include <cstddef>

#include "filter/page_count.h"
#include "filter/param_list.h"

// fd: on entry the job's input (0 or a descriptor opened read-only).
// path: receives the spool file's name (path_size bytes, see kSpoolPathSize),
// a unique name in $TMPDIR, or /tmp when TMPDIR is unset or empty.
// The name is taken exclusively and removed again at once; the spooled job
// lives on in the descriptor alone, so it never outlives the process.
// On success fd is the spool file's descriptor positioned at its start, the
// input is closed unless it was 0, and the captured features are returned
// (possibly none). With pages given, the job's pages are counted into it.
// On failure fd is -1, the input is closed unless it was 0,
// no spool file remains, errno tells why, and the result is empty.
ParamList spool_input(int &fd, char *path, size_t path_size, PageCount *pages = nullptr);

#endif
