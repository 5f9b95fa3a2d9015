/*
 * Prints documents through child processes and copies printer-ready data straight to the device.
 * For PDF, renderDocument puts pdftops first in the pipeline, writing PostScript to its standard
 * output; the filter follows, with the job's id, user, title, one copy, the page size and
 * resolution, and the PPD in its environment. The whole pipeline runs once for each copy. printRaw
 * copies the spooled file to the device in blocks and flushes only when every block was written.
 */
#include "printerapp/render.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "printerapp/children.h"
#include "printerapp/constants.h"
#include "printerapp/context.h"
#include "printerapp/device.h"

namespace {

// The filter's options argument from the job's media and resolution.
std::string filterOptions(pappl_job_t *job, const AppContext &context, const pappl_pr_options_t *options) {
    // Without printer-resolution in the job, the model's default (PAPPL would
    // pick one by print-quality).
    int dpi = context.model.defaultResolution;
    // PAPPL always fills printer_resolution, so the job's attribute is checked to tell an
    // asked-for value from a chosen one. For example, with a model default of 600 and a job asking
    // for 300, the result is "PageSize=A4 Resolution=300dpi".
    if (papplJobGetAttribute(job, "printer-resolution") != nullptr && options->printer_resolution[0] > 0)
        dpi = options->printer_resolution[0];
    return "PageSize=" + ppdPageSize(context.model, options->media.size_name) +
           " Resolution=" + std::to_string(dpi) + "dpi";
}

// PAPPL's texts of a job may be absent (a job without a user name).
std::string textOf(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

bool renderDocument(pappl_job_t *job, pappl_device_t *device, void *data) {
    const AppContext &context = *static_cast<const AppContext *>(data);
    deviceAttachJob(device, job);
    const char *format = papplJobGetFormat(job);
    bool pdf = format != nullptr && strcmp(format, "application/pdf") == 0;
    pappl_pr_options_t *options = papplJobCreatePrintOptions(job, 0, false);
    std::string filterArgs = filterOptions(job, context, options);
    // Copies are made here by running the pipeline again, and the filter is always told "1". A
    // count of zero or less prints once.
    int copies = options->copies > 0 ? options->copies : 1;
    // Only the derived strings are needed from here on, so the options are freed before any child
    // runs.
    papplJobDeletePrintOptions(options);

    std::string document = textOf(papplJobGetFilename(job));
    std::vector<ChildStep> steps;
    // pdftops, not gs: Debian's gs 10.0 opvp device stops on PDF input.
    if (pdf) steps.push_back({{context.pdfToPsPath, "-q", document, "-"}, {}});
    steps.push_back({{context.filterPath, std::to_string(papplJobGetID(job)),
                      textOf(papplJobGetUsername(job)), textOf(papplJobGetName(job)), "1", filterArgs},
                     {"PPD=" + context.model.ppdPath}});

    bool ok = true;
    // The loop stops at the first failure or cancel. Each copy reopens the document, so the first
    // step reads it from the start.
    for (int copy = 0; copy < copies && ok; copy++) {
        int input = open(document.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            papplJobSetMessage(job, "Cannot read the document: %s", strerror(errno));
            ok = false;
            break;
        }
        PipelineResult result;
        int rc = runPipeline(job, device, input, steps, &result);
        close(input);
        // Cancel is checked first, so a cancelled job is never marked as a document-format error.
        if (result.cancelled) {
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Cancelled; the renderers were stopped.");
            ok = false;
        } else if (rc < 0 || result.bytes == 0) {
            // Pages are counted from the document's structuring comments,
            // which a client need not send; no printer data at all is a fault.
            std::string why = !result.reason.empty() ? result.reason : "the document gave no printable page";
            papplJobSetMessage(job, "%s could not be printed: %s", pdf ? "PDF" : "PostScript", why.c_str());
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s could not be printed: %s", pdf ? "PDF" : "PostScript",
                        why.c_str());
            papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
            ok = false;
        }
    }
    if (ok) papplDeviceFlush(device);
    deviceAttachJob(device, nullptr);
    return ok;
}

bool printRaw(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
    deviceAttachJob(device, job);
    int input = open(textOf(papplJobGetFilename(job)).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = input >= 0;
    std::vector<char> block(printerapp::kCopyBytes);
    while (ok) {
        ssize_t n = read(input, block.data(), block.size());
        // Reads interrupted by a signal are retried; end of file ends the loop with success, and a
        // read error ends it with failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (papplDeviceWrite(device, block.data(), static_cast<size_t>(n)) < 0) ok = false;
    }
    if (input >= 0) close(input);
    if (ok) papplDeviceFlush(device);
    // A cancelled job gets no message, since the cancel is its reason.
    if (!ok && !papplJobIsCanceled(job)) papplJobSetMessage(job, "The printer data could not be sent.");
    deviceAttachJob(device, nullptr);
    return ok;
}
