/*
 * Lists a held directory's entry names in sorted order, read through a fresh descriptor that
 * fdopendir takes over.
 */
#include "netprint/migrate/dir_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

std::vector<std::string> dir_names(int dir) {
    std::vector<std::string> names;
    // Opened anew, so that reading moves no offset of the caller's descriptor.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    // When fdopendir fails, the descriptor is still open and must be closed by hand. Once it
    // succeeds, closedir closes it.
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return names;
    }
    while (struct dirent *entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
