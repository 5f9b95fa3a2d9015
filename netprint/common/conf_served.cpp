/*
 * Stages a copy of the configuration file beside the served copy in the spool root, then renames
 * it over the served copy or removes it; lookups use the served copy while one exists.
 */
#include "netprint/common/conf_served.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"

namespace {

std::string served_path() { return std::string(netprint::kSpoolRoot) + netprint::kServedConfName; }

std::string staged_path() { return served_path() + netprint::kJobListTempSuffix; }

}  // namespace

const char *conf_lookup_path() {
    // The returned pointer refers to this static string and stays valid until the next call.
    static std::string path;
    path = served_path();
    return access(path.c_str(), F_OK) == 0 ? path.c_str() : netprint::kConfPath;
}

const char *conf_served_stage() {
    static std::string path;
    path = staged_path();
    netprint::Fd in(open(netprint::kConfPath, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return nullptr;
    // Removes a stage left by an earlier attempt, which O_EXCL would refuse; O_EXCL and O_NOFOLLOW
    // also refuse a link made in between.
    unlink(path.c_str());
    netprint::Fd out(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, netprint::kSpoolFileMode));
    if (out.get() < 0) return nullptr;
    char block[netprint::kConfLineSize];
    ssize_t n;
    while ((n = netprint::read_some(in.get(), block, sizeof block)) > 0) {
        if (netprint::write_all(out.get(), block, static_cast<std::size_t>(n)) != 0) n = -1;
        if (n < 0) break;
    }
    // A write error may show only at close; errno is kept across the unlink of the partial copy.
    if (n < 0 || close(out.release()) != 0) {
        int err = errno;
        unlink(path.c_str());
        errno = err;
        return nullptr;
    }
    return path.c_str();
}

int conf_served_accept() { return std::rename(staged_path().c_str(), served_path().c_str()) == 0 ? 0 : -1; }

void conf_served_discard() { unlink(staged_path().c_str()); }

void conf_served_clear() { unlink(served_path().c_str()); }
