/*
 * Copies the input into an anonymous in-memory file, rewinds it, and names it through
 * /proc/self/fd so that path-taking readers can open it.
 */
#include "fuzz/fuzzCheck.h"

#include <sys/mman.h>
#include <unistd.h>

MemoryFile::MemoryFile(const void *data, size_t size) {
    fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
    FUZZ_CHECK(fd_ >= 0);
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop repeats until every byte is written.
    while (done < size) {
        ssize_t n = write(fd_, bytes + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(lseek(fd_, 0, SEEK_SET) == 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }
