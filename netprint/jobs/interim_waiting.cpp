/*
 * Reads a printer's job list line by line into WaitingJob entries, filling in size and
 * modification time only for lines naming a regular spool document.
 */
#include "netprint/jobs/interim_waiting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "netprint/common/constants.h"
#include "netprint/common/spool.h"

int joblist_waiting(const char *printer, std::vector<WaitingJob> *jobs) {
    jobs->clear();
    std::string list = std::string(spool_dir(printer)) + "/" + netprint::kJobListName;
    std::ifstream in(list);
    // A missing list counts as no jobs and returns 0; any other open failure returns -1.
    if (!in) return errno == ENOENT ? 0 : -1;
    std::string line;
    while (std::getline(in, line)) {
        WaitingJob job;
        job.path = line;
        struct stat st;
        // lstat does not follow symbolic links, so a line naming a link stays unstored.
        if (spool_is_document(printer, line.c_str()) && lstat(line.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            job.stored = true;
            job.bytes = st.st_size;
            job.mtime = st.st_mtime;
        }
        jobs->push_back(job);
    }
    return static_cast<int>(jobs->size());
}
