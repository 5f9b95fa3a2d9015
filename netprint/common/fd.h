// Owning file descriptor and whole-buffer I/O helpers.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace netprint {

// Closes its descriptor when destroyed; -1 means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// One read, retried when a signal interrupts it. The read's result.
ssize_t read_some(int fd, void *buf, std::size_t len);

// Reads exactly `len` bytes, completing a field that arrives in pieces.
// 0, or -1 on a read error or end of input first.
int read_full(int fd, void *buf, std::size_t len);

// Writes all `len` bytes. 0, or -1 on a write error.
int write_all(int fd, const void *buf, std::size_t len);

}  // namespace netprint
