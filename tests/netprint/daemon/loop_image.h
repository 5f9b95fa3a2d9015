// File system images on loop devices, and the copy of an image that a power
// cut would leave: the backing file is read through its page cache, which
// holds exactly what the loop device was sent, so whatever a file system
// still keeps only in memory is missing from the copy.
#pragma once

#include <string>

namespace nptest {

// The size of the images: mkfs.xfs makes nothing smaller than 300 MiB.
inline constexpr long long kExt4ImageBytes = 32LL << 20;
inline constexpr long long kXfsImageBytes = 300LL << 20;

// "" when this kernel can mount an image of file system `fs` ("ext4" or
// "xfs") on a loop device, else why not (no loop devices, no such file
// system): a limit of the machine, not a fault of the test.
std::string loop_support(const std::string &fs);

// Makes an empty file system of type `fs` in the file `image`, of the size
// above. "" on success, else the mkfs output.
std::string make_image(const std::string &fs, const std::string &image);

// Copies `from` to `to` block by block, leaving holes where `from` reads as
// zeros. 0, or -1 on failure.
int copy_image(const std::string &from, const std::string &to);

// An image mounted on a loop device of its own. Unmounting (destructor or
// unmount()) also makes sure no loop device is left attached to the image:
// the machine's loop devices are shared.
class LoopMount {
public:
    // Mounts `image` (file system `fs`) at `dir` with the extra mount
    // `options` ("" for none); mounted() tells whether it worked and
    // error() why not.
    LoopMount(const std::string &fs, const std::string &image, const std::string &dir,
              const std::string &options);
    ~LoopMount();
    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }
    // Unmounts and waits for the loop device to be released (a device still
    // attached after that is detached). "" on success, else what went wrong.
    std::string unmount();

private:
    std::string image_, dir_, error_;
    bool mounted_ = false;
};

// Loop devices attached to `image` ("losetup -j"), one per line.
std::string loop_devices_of(const std::string &image);

}  // namespace nptest
