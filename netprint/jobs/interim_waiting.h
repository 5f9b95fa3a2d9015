// INTERIM until the job-list module offers it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct WaitingJob {
    std::string path;
    bool stored = false;
    long long bytes = 0;
    std::time_t mtime = 0;
};

int joblist_waiting(const char *printer, std::vector<WaitingJob> *jobs);
