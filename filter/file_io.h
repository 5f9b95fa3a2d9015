// Small descriptor helpers shared by the spool step and the render pipeline.
#ifndef FILTER_FILE_IO_H
#define FILTER_FILE_IO_H

#include <sys/types.h>
#include <cstddef>

// Writes all size bytes, going on after partial writes and interruptions.
// Returns 0, or -1 with errno set when a write fails or writes nothing.
int write_all(int fd, const void *data, size_t size);

// Reads up to size bytes, going on after interruptions. Returns the count,
// 0 at the end of the input, or -1 with errno set.
ssize_t read_some(int fd, void *data, size_t size);

// Allocates a buffer of size bytes (a multiple of kBufferAlignment) for
// block reads and writes, released with free(). Returns nullptr when memory
// cannot be had.
char *alloc_io_buffer(size_t size);

#endif
