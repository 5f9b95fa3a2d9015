// What every fuzz target shares: the check of an invariant, which aborts
// (libFuzzer then keeps the input), and an input held in a memory file so a
// path-taking reader can be given it without touching a file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition)                                                                 \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

// A memory file holding the given bytes, open while the object lives; path()
// names it for open(2) as /proc/self/fd/N.
class MemoryFile {
public:
    MemoryFile(const void *data, size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    const char *path() const { return path_.c_str(); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};
