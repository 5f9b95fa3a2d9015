/*
 * Turns PAPPL's raster callbacks into calls on a vector driver loaded with dlopen, which writes
 * printer data into a memory file that is then copied to the device. loadVectorDriver finds
 * opvpOpenPrinter once; rasterStartJob opens a driver context on a fresh memory file and keeps it
 * as the job's data in a RasterJob. Each page is drawn as one image, line by line, and
 * rasterEndPage sends that page's data to the device before the next page starts. rasterEndJob
 * ends or aborts the driver's job, sends what is left and releases the context, the file and the
 * job's data.
 */
#include "printerapp/raster.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "outside/opvpdriver/opvpDriver.h"
#include "printerapp/constants.h"
#include "printerapp/device.h"

namespace {

using OpenPrinterFn = opvp_dc_t (*)(opvp_int_t, const opvp_char_t *, const opvp_int_t[2], OpvpProcs **);

// The driver keeps its contexts in one table without locks of its own, so
// every call into it is made under this lock.
std::mutex gDriverLock;
// Null until loadVectorDriver succeeds; while it is null, rasterStartJob fails every job with "no
// vector driver".
OpenPrinterFn gOpenPrinter = nullptr;
// Passed as the printer model to every context opened, so all jobs use the model given at load.
std::string gModel;

// One raster job: the driver's context and the descriptor it writes to (a
// memory file, emptied to the device after each page).
struct RasterJob {
    // Memory file the driver writes into; -1 until memfd_create succeeds, and release closes it
    // only when it is open.
    int out = -1;
    // Driver context; -1 until opened, and the page callbacks and release check it before calling
    // the driver.
    opvp_dc_t dc = -1;
    // The driver's entry points, copied from the table opvpOpenPrinter returns.
    OpvpProcs procs = {};
    // True between opvpStartDrawImage and opvpEndDrawImage, so lines are refused outside an image
    // and the image is ended only once.
    bool inImage = false;
    unsigned lines = 0;     // lines of the page so far
    unsigned height = 0;    // lines the page announced
    bool cutShort = false;  // a page ended before its last line
};

// The driver API version asked for when each context is opened.
constexpr opvp_int_t kApiVersion[2] = {1, 0};

// Null before rasterStartJob has set the data and after release has cleared it, so callbacks made
// then return false.
RasterJob *rasterOf(pappl_job_t *job) { return static_cast<RasterJob *>(papplJobGetData(job)); }

// Sends what the driver wrote so far to the device. Returns 0 or -1.
int drain(RasterJob *raster, pappl_device_t *device) {
    // The file offset is how far the driver has written since the last drain, because each drain
    // truncates the file and rewinds it to 0. A negative offset is an error; zero means there is
    // nothing to send.
    off_t length = lseek(raster->out, 0, SEEK_CUR);
    if (length <= 0) return length == 0 ? 0 : -1;
    // pread leaves the file offset alone, so the length measured above stays valid until the
    // truncate below.
    std::vector<char> block(printerapp::kCopyBytes);
    off_t offset = 0;
    while (offset < length) {
        ssize_t n = pread(raster->out, block.data(), block.size(), offset);
        // A read that ends before length (an error or a shorter file) fails the drain, and nothing
        // is truncated.
        if (n <= 0) return -1;
        if (papplDeviceWrite(device, block.data(), static_cast<size_t>(n)) < 0) return -1;
        offset += n;
    }
    // Emptying and rewinding keeps the file at one page's data, and the next page's bytes start
    // again at offset 0.
    if (ftruncate(raster->out, 0) < 0 || lseek(raster->out, 0, SEEK_SET) < 0) return -1;
    return 0;
}

// Works on a job that was only partly set up. Clearing the job's data makes any later callback on
// this job return false.
void release(pappl_job_t *job, RasterJob *raster) {
    if (raster == nullptr) return;
    if (raster->dc >= 0 && raster->procs.opvpClosePrinter != nullptr) {
        std::lock_guard<std::mutex> hold(gDriverLock);
        raster->procs.opvpClosePrinter(raster->dc);
    }
    if (raster->out >= 0) close(raster->out);
    delete raster;
    papplJobSetData(job, nullptr);
}

// Returns false so that callers can return fail(...) as their own result.
bool fail(pappl_job_t *job, const char *what) {
    papplJobSetMessage(job, "The printer data could not be made: %s", what);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The printer data could not be made: %s", what);
    return false;
}

}  // namespace

// RTLD_NOW resolves the library's symbols at load, so an unresolved one fails here and not during
// a job. The library is never closed, since gOpenPrinter points into it.
int loadVectorDriver(const std::string &path, const std::string &model, std::string *error) {
    std::lock_guard<std::mutex> hold(gDriverLock);
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        *error = "cannot load the vector driver " + path + ": " + (why != nullptr ? why : "");
        return -1;
    }
    // Only this symbol is looked up; every other entry point comes from the table each opened
    // context returns.
    gOpenPrinter = reinterpret_cast<OpenPrinterFn>(dlsym(library, "opvpOpenPrinter"));
    if (gOpenPrinter == nullptr) {
        *error = "the vector driver " + path + " has no opvpOpenPrinter";
        return -1;
    }
    gModel = model;
    return 0;
}

// On success the RasterJob stays as the job's data until rasterEndJob. Any failure after it is
// attached releases it, so no half-open context is left on the job.
bool rasterStartJob(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
    deviceAttachJob(device, job);
    if (gOpenPrinter == nullptr) return fail(job, "no vector driver");
    RasterJob *raster = new RasterJob;
    papplJobSetData(job, raster);
    const char *problem = nullptr;
    raster->out = memfd_create("zorvane-raster", MFD_CLOEXEC);
    if (raster->out < 0) {
        problem = "no memory file for the printer data";
    } else {
        std::lock_guard<std::mutex> hold(gDriverLock);
        OpvpProcs *procs = nullptr;
        // The memory file is the driver's output; the driver's bytes reach the device only through
        // drain.
        raster->dc = gOpenPrinter(raster->out, reinterpret_cast<const opvp_char_t *>(gModel.c_str()),
                                  kApiVersion, &procs);
        if (raster->dc < 0 || procs == nullptr) {
            problem = "the vector driver opened no printer";
        } else {
            // The table is copied into the job, so the job's calls do not depend on the driver
            // keeping its table.
            raster->procs = *procs;
            // The job info is "JobName=" followed by the job's name, or by nothing when the job
            // has none.
            std::string jobInfo =
                "JobName=" + std::string(papplJobGetName(job) != nullptr ? papplJobGetName(job) : "");
            if (raster->procs.opvpStartJob(
                    raster->dc, reinterpret_cast<const opvp_char_t *>(jobInfo.c_str())) != OPVP_OK ||
                raster->procs.opvpStartDoc(raster->dc, reinterpret_cast<const opvp_char_t *>("")) != OPVP_OK)
                problem = "the vector driver refused the job";
        }
    }
    if (problem == nullptr) return true;
    release(job, raster);
    return fail(job, problem);
}

bool rasterStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned) {
    RasterJob *raster = rasterOf(job);
    if (raster == nullptr || raster->dc < 0) return false;
    const cups_page_header2_t &header = options->header;
    std::string pageInfo = std::string("MediaSize=") + options->media.size_name;  // a char array, never null
    std::lock_guard<std::mutex> hold(gDriverLock);
    if (raster->procs.opvpStartPage(raster->dc, reinterpret_cast<const opvp_char_t *>(pageInfo.c_str())) !=
            OPVP_OK ||
        raster->procs.opvpInitGS(raster->dc) != OPVP_OK)
        return fail(job, "the vector driver refused the page");
    // The image covers the whole page at its own size with no scaling. For example, an A4 page at
    // 300 dpi has a 2480 by 3508 pixel source drawn at 2480 by 3508.
    opvp_int_t width = static_cast<opvp_int_t>(header.cupsWidth);
    opvp_int_t height = static_cast<opvp_int_t>(header.cupsHeight);
    opvp_int_t pitch = static_cast<opvp_int_t>(header.cupsBytesPerLine);
    if (raster->procs.opvpStartDrawImage == nullptr ||
        raster->procs.opvpStartDrawImage(raster->dc, width, height, pitch, OPVP_IFORMAT_RAW, width, height) !=
            OPVP_OK)
        return fail(job, "the vector driver refused the image");
    // Resetting the counts for each page lets rasterEndPage tell a whole page from a short one.
    raster->inImage = true;
    raster->lines = 0;
    raster->height = header.cupsHeight;
    return true;
}

// Fails when no image is open. The line is counted before the driver call, so a line the driver
// refuses still counts.
bool rasterWriteLine(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned,
                     const unsigned char *line) {
    RasterJob *raster = rasterOf(job);
    if (raster == nullptr || !raster->inImage) return false;
    raster->lines++;
    std::lock_guard<std::mutex> hold(gDriverLock);
    return raster->procs.opvpTransferDrawImage(
               raster->dc, static_cast<opvp_int_t>(options->header.cupsBytesPerLine), line) == OPVP_OK;
}

bool rasterEndPage(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device, unsigned) {
    RasterJob *raster = rasterOf(job);
    if (raster == nullptr || raster->dc < 0) return false;
    // For example, with 3508 lines announced and only 2000 received, the image and page are left
    // open, and rasterEndJob closes and aborts them.
    if (raster->lines < raster->height) {
        // The document ended inside the page: no page is printed as whole
        // that was not.
        raster->cutShort = true;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(gDriverLock);
        // inImage is cleared so that rasterEndJob does not end the same image a second time.
        if (raster->inImage) raster->procs.opvpEndDrawImage(raster->dc);
        raster->inImage = false;
        if (raster->procs.opvpEndPage(raster->dc) != OPVP_OK)
            return fail(job, "the vector driver refused the page end");
    }
    // On a cancelled job a failed drain only returns false, with no message, because the cancel
    // already explains the failure.
    if (drain(raster, device) < 0)
        return papplJobIsCanceled(job) ? false : fail(job, "the printer took no more data");
    return true;
}

// Also catches a document that stops inside an image without rasterEndPage being called. It gives
// the reason document-format-error, then ends or aborts the driver's job, drains, flushes only on
// success, and always releases.
bool rasterEndJob(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
    RasterJob *raster = rasterOf(job);
    if (raster == nullptr) return false;
    // Without a driver context, nothing is asked of the driver: the job only drains, releases and
    // returns false.
    bool ok = raster->dc >= 0;
    if (raster->inImage && raster->lines < raster->height) raster->cutShort = true;
    if (raster->cutShort) {
        papplJobSetMessage(job, "The raster document ends in the middle of a page.");
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                    "The raster document ends in the middle of a page (%u of %u lines).", raster->lines,
                    raster->height);
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    }
    if (ok) {
        std::lock_guard<std::mutex> hold(gDriverLock);
        if (raster->inImage) raster->procs.opvpEndDrawImage(raster->dc);
        raster->inImage = false;
        // A job that ends early (cancelled, or a document cut short) is
        // aborted at the printer, so it never prints half a page as whole.
        if (papplJobIsCanceled(job) || raster->cutShort) {
            if (raster->procs.opvpAbortJob != nullptr) raster->procs.opvpAbortJob(raster->dc);
            ok = false;
        } else {
            // && stops at the first refusal, so opvpEndJob is not called when opvpEndDoc fails.
            ok = raster->procs.opvpEndDoc(raster->dc) == OPVP_OK &&
                 raster->procs.opvpEndJob(raster->dc) == OPVP_OK;
        }
    }
    // What was drawn goes out with the printer's abort record, so the
    // printer drops the partial job instead of waiting for its end.
    if (drain(raster, device) < 0) ok = false;
    if (ok) papplDeviceFlush(device);
    release(job, raster);
    deviceAttachJob(device, nullptr);
    return ok;
}
