/*
 * Lists every printer directory of the spool root and asks the job-list code for each one's
 * unlisted documents. It deletes those that are neither being written nor recently changed, then
 * logs per printer how many were removed and how many were kept.
 */
#include "netprint/daemon/spool_sweep.h"

#include <ctime>
#include <string>
#include <vector>

#include "netprint/common/constants.h"
#include "netprint/common/job_list.h"
#include "netprint/common/log.h"
#include "netprint/common/spool_printers.h"

void sweep_partial_documents() {
    std::vector<std::string> printers;
    const char *cause = nullptr;
    // If the root cannot be listed, the sweep ends after one error line that carries the cause
    // text.
    if (spool_printers(&printers, &cause) != 0) {
        log_message(LOG_ERR, "cannot look for partial documents in %s: %s", netprint::kSpoolRoot, cause);
        return;
    }
    for (const std::string &printer : printers) {
        std::vector<WaitingJob> docs;
        // A directory that cannot be used has been logged as its printer
        // was refused, or belongs to no printer: left alone.
        if (joblist_unlisted(printer.c_str(), &docs, &cause) < 0) continue;
        int removed = 0;
        long long bytes = 0;
        int kept = 0;
        for (const WaitingJob &doc : docs) {
            // Only the file name after the last slash is passed to the discard call; a path with
            // no slash yields the whole path, because npos plus one wraps to 0.
            std::string name = doc.path.substr(doc.path.rfind('/') + 1);
            // A document is kept when it is being written, when it changed less than
            // kRequestDeadlineSeconds ago, or when the discard call, which is given the same
            // deadline, returns anything but 1.
            if (doc.writing || std::time(nullptr) - doc.changed < netprint::kRequestDeadlineSeconds ||
                joblist_discard_unlisted(printer.c_str(), name.c_str(), netprint::kRequestDeadlineSeconds,
                                         &cause) != 1) {
                ++kept;
                continue;
            }
            ++removed;
            // The byte total sums the listed sizes of discarded documents only.
            bytes += doc.bytes;
        }
        if (removed > 0) {
            log_message(LOG_WARNING,
                        "%s: removed %d partial %s that no job list names (%lld bytes; a quayd-spool ended "
                        "before it was stored)",
                        printer.c_str(), removed, removed == 1 ? "document" : "documents", bytes);
        }
        if (kept > 0) {
            log_message(LOG_INFO, "%s: %d unlisted %s kept: being stored or changed within %d s",
                        printer.c_str(), kept, kept == 1 ? "document" : "documents",
                        netprint::kRequestDeadlineSeconds);
        }
    }
}
