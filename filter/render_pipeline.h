// The render pipeline: starts the renderer command through the shell with a
// pipe on its standard input and copies the spooled job into that pipe.
#ifndef FILTER_RENDER_PIPELINE_H
#define FILTER_RENDER_PIPELINE_H

#include <cstddef>
#include <sys/types.h>

#include "filter/param_list.h"

// Starts path with arguments (environment kept) in a child whose standard
// input is the read end of a new pipe and whose standard output is output.
// pipe_fds receives the pipe; the parent keeps only the write end
// pipe_fds[1] open. Returns the child's process id, or -1 with errno set
// when the pipe or the child cannot be created (no descriptor left open).
pid_t start_renderer(const char *path, char *const arguments[], int output, int pipe_fds[2]);

// Copies input to output through buffer until input ends; a read or write
// error is reported on standard error and ends the copy.
// Returns 0 when all was copied, -1 after an error.
int copy_to_renderer(int input, int output, char *buffer, size_t size);

// Runs command through /bin/sh with the spooled job (descriptor spool) on
// its standard input and the filter's standard output as its own, then
// releases captured, closes spool and waits for the renderer. Returns the
// filter's exit status: 0 once the renderer was started, 1 when it could
// not be (reported on standard error, nothing copied).
int render_spooled_job(int spool, ParamList &captured, const char *command);

#endif
