#include "outside/quayd-status/quaydStatus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/conf.h"
#include "netprint/common/conf_served.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/job_list.h"

namespace {

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads one line (without its CR LF), which must have come whole within
// kStatusLineDeadlineSeconds, however the client spaces its bytes. 0, or -1
// when the client closed, was too slow or sent more than a name can hold
// first.
int read_name(int connection, std::string *name) {
    const long long until = monotonic_ms() + netprint::kStatusLineDeadlineSeconds * 1000LL;
    char c;
    for (;;) {
        long long left = until - monotonic_ms();
        pollfd p = {connection, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return -1;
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
    if (std::strchr(printer, '/') || conf_find_printer(conf_lookup_path(), printer, &entry) != 1) {
        return -1;
    }
    // Only looks: a printer whose directory is unfit, or whose name is no
    // directory's, is answered -1 like one that is not served.
    std::vector<WaitingJob> jobs;
    const char *cause = nullptr;
    return joblist_waiting(printer, &jobs, &cause);
}

int status_serve(int connection) {
    netprint::Fd conn(connection);
    // The answer is small; a client that takes none of it is not waited for.
    timeval limit = {netprint::kSendTimeoutSeconds, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string name;
    if (read_name(conn.get(), &name) != 0) return -1;
    char answer[32];
    int len = std::snprintf(answer, sizeof answer, "%d\n", status_job_count(name.c_str()));
    return netprint::write_all(conn.get(), answer, static_cast<std::size_t>(len));
}
