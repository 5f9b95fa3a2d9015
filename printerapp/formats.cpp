#include "printerapp/formats.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "printerapp/constants.h"

namespace {

// Raster formats PAPPL prints itself through the driver's raster calls.
constexpr const char *kRasterFormats[] = {"image/pwg-raster", "image/urf", "image/jpeg", "image/png"};

// What a client sends when it leaves the format to the printer; PAPPL names
// the format from the content, and keeps this when it cannot.
constexpr char kUntypedFormat[] = "application/octet-stream";

struct Refusal {
    pappl_system_t *system;
    int printerId;
    int jobId;
    std::string format;
};

// Jobs to give their reason, for the one thread that does. It lives as long
// as the process, so it is never destroyed under that thread.
struct RefusalQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Refusal> jobs;
};

RefusalQueue *refusals = nullptr;

void giveReason(const Refusal &refusal) {
    // By id, not by pointer: the job may be gone by now.
    pappl_printer_t *printer = papplSystemFindPrinter(refusal.system, nullptr, refusal.printerId, nullptr);
    pappl_job_t *job = printer != nullptr ? papplPrinterFindJob(printer, refusal.jobId) : nullptr;
    if (job == nullptr) return;
    if (refusal.format == kUntypedFormat)
        papplJobSetMessage(job, "The document format could not be recognised.");
    else
        papplJobSetMessage(job, "The document format \"%s\" is not supported.", refusal.format.c_str());
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
}

void refusalThread(RefusalQueue *queue) {
    for (;;) {
        Refusal next;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            queue->wake.wait(lock, [queue] { return !queue->jobs.empty(); });
            next = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        giveReason(next);
    }
}

void queueRefusal(Refusal refusal) {
    static std::once_flag started;
    std::call_once(started, [] {
        refusals = new RefusalQueue;
        std::thread(refusalThread, refusals).detach();
    });
    std::lock_guard<std::mutex> lock(refusals->mutex);
    refusals->jobs.push_back(std::move(refusal));
    refusals->wake.notify_one();
}

}  // namespace

bool formatHasRoute(const char *format) {
    if (strcmp(format, printerapp::kPrinterFormat) == 0) return true;
    for (const char *rendered : kRenderedFormats) {
        if (strcmp(format, rendered) == 0) return true;
    }
    for (const char *raster : kRasterFormats) {
        if (strcmp(format, raster) == 0) return true;
    }
    return false;
}

void refuseUnroutedJobs(pappl_system_t *system, pappl_printer_t *printer, pappl_job_t *job,
                        pappl_event_t event, void *) {
    if (job == nullptr || (event & (PAPPL_EVENT_JOB_CREATED | PAPPL_EVENT_JOB_STATE_CHANGED)) == 0) return;
    // Only accessors that take no lock: PAPPL holds the job's.
    const char *format = papplJobGetFormat(job);
    if (format == nullptr || formatHasRoute(format) || papplJobGetMessage(job) != nullptr ||
        papplJobGetState(job) >= IPP_JSTATE_CANCELED)
        return;
    queueRefusal({system, papplPrinterGetID(printer), papplJobGetID(job), format});
}
