#include "outside/quayd-status/quaydStatus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/spool.h"

namespace {

// Reads one line (without its CR LF), waiting at most the time limit for
// each byte. 0, or -1 when the client closed, stalled or sent more than a
// name can hold first.
int read_name(int connection, std::string *name) {
    char c;
    for (;;) {
        pollfd p = {connection, POLLIN, 0};
        if (poll(&p, 1, kStatusReadTimeoutMs) != 1) return -1;
        if (netprint::read_some(connection, &c, 1) != 1) return -1;
        if (c == '\n') break;
        // One byte beyond the longest name may still be the CR of the line end.
        if (name->size() >= netprint::kConfFieldSize) return -1;
        name->push_back(c);
    }
    if (!name->empty() && name->back() == '\r') name->pop_back();
    return name->size() < netprint::kConfFieldSize ? 0 : -1;
}

}  // namespace

int status_job_count(const char *printer) {
    const PrinterEntry *entry = nullptr;
    if (std::strchr(printer, '/') || conf_find_printer(netprint::kConfPath, printer, &entry) != 1) {
        return -1;
    }
    std::string list = std::string(spool_dir(printer)) + "/" + netprint::kJobListName;
    netprint::Fd fd(open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    int count = 0;
    char block[netprint::kCopyBlockSize];
    ssize_t n;
    while ((n = netprint::read_some(fd.get(), block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < n; ++i) count += block[i] == '\n';
    }
    return count;
}

int status_serve(int connection) {
    netprint::Fd conn(connection);
    std::string name;
    if (read_name(conn.get(), &name) != 0) return -1;
    char answer[32];
    int len = std::snprintf(answer, sizeof answer, "%d\n", status_job_count(name.c_str()));
    return netprint::write_all(conn.get(), answer, static_cast<std::size_t>(len));
}
