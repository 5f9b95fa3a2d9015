#include "printerapp/app.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "filter/ppd_keys.h"
#include "printerapp/constants.h"
#include "printerapp/device.h"
#include "printerapp/formats.h"
#include "printerapp/raster.h"
#include "printerapp/render.h"
#include "printerapp/status.h"

pappl_pr_driver_t appDrivers[] = {{printerapp::kDriverName, "Zorvane Demo Printer", nullptr, nullptr}};
const int appDriverCount = static_cast<int>(sizeof appDrivers / sizeof appDrivers[0]);

namespace {

struct LogLevelName {
    const char *name;
    pappl_loglevel_t level;
};

constexpr LogLevelName kLogLevels[] = {
    {"debug", PAPPL_LOGLEVEL_DEBUG}, {"info", PAPPL_LOGLEVEL_INFO},   {"warn", PAPPL_LOGLEVEL_WARN},
    {"error", PAPPL_LOGLEVEL_ERROR}, {"fatal", PAPPL_LOGLEVEL_FATAL},
};

const char *option(const char *name, const char *fallback, int count, cups_option_t *options) {
    const char *value = cupsGetOption(name, count, options);
    return value != nullptr && *value != '\0' ? value : fallback;
}

bool saveState(pappl_system_t *system, void *data) {
    return papplSystemSaveState(system, static_cast<AppContext *>(data)->stateFile.c_str());
}

bool isOurDevice(const char *uri) {
    return uri != nullptr && (strncmp(uri, "echousb:", 8) == 0 || strncmp(uri, "echoparallel:", 13) == 0);
}

void idleStatusOfPrinter(pappl_printer_t *printer, void *) {
    if (isOurDevice(papplPrinterGetDeviceURI(printer))) readIdleStatus(printer);
}

// Reads the status of every idle printer of ours; a printer that prints
// reports its status from the job's own writes.
bool idleStatusTimer(pappl_system_t *system, void *) {
    papplSystemIteratePrinters(system, idleStatusOfPrinter, nullptr);
    return true;
}

// Whether clients elsewhere can reach a server listening on listen (PAPPL's
// listen-hostname: a name, an address, "*" for all, or a socket's path).
bool listensBeyondLoopback(const char *listen) {
    return !(strcmp(listen, "localhost") == 0 || strncmp(listen, "127.", 4) == 0 ||
             strcmp(listen, "::1") == 0 || strcmp(listen, "[::1]") == 0 || listen[0] == '/');
}

void unannounce(pappl_printer_t *printer, void *) { papplPrinterSetDNSSDName(printer, nullptr); }

// A new printer reports its supplies before its first status read, with the
// level unknown. PAPPL announces it under the machine's name on every
// network, which only a server that listens there may do: one on loopback
// alone would send clients to an address that refuses them. PAPPL 1.3
// announces a printer that Create-Printer (the add sub-command) makes in a
// running server only at its next start; setting its DNS-SD name again
// announces it now (a printer loaded at the start is announced when the
// server runs, as before).
void printerCreated(pappl_printer_t *printer, void *data) {
    applyPrinterStatus(printer, unknownPrinterStatus());
    if (!static_cast<const AppContext *>(data)->announce) {
        unannounce(printer, nullptr);
        return;
    }
    char name[256];
    papplPrinterSetDNSSDName(printer, papplPrinterGetDNSSDName(printer, name, sizeof name) != nullptr
                                          ? name
                                          : papplPrinterGetName(printer));
}

// Set once the server's printers are loaded: from then on the main thread
// runs the main loop and deletes no printer until the stop.
bool printersLoaded = false;

// PAPPL 1.3 frees the system at a stop while its connection threads may still
// serve a client that kept its connection (CUPS's ipp backend, a browser).
// The state is saved by then, so the process ends at the first printer PAPPL
// deletes on its way out, rather than let those threads run on freed memory.
void printerDeleted(pappl_printer_t *printer, pappl_pr_driver_data_t *) {
    // While serving, printers are deleted on a client's or a job's thread;
    // on the main thread only once the system is torn down. (No accessor that
    // locks: a deleting thread may hold the system's lock.)
    if (!printersLoaded || gettid() != getpid() || !papplSystemIsShutdown(papplPrinterGetSystem(printer)))
        return;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(0);
}

}  // namespace

pappl_system_t *appSystemCallback(int numOptions, cups_option_t *options, void *data) {
    AppContext *context = static_cast<AppContext *>(data);
    const char *portText = cupsGetOption("server-port", numOptions, options);
    int port = printerapp::kDefaultPort;
    if (portText != nullptr) {
        char *end = nullptr;
        long value = strtol(portText, &end, 10);
        if (end == portText || *end != '\0' || value < 1 || value > 65535) {
            fprintf(stderr, "%s: bad server-port \"%s\"\n", printerapp::kProgramName, portText);
            return nullptr;
        }
        port = static_cast<int>(value);
    }
    // Other sub-commands (drivers, ...) ask for a system only to read it.
    const char *levelText = option("log-level", context->serving ? "info" : "error", numOptions, options);
    pappl_loglevel_t level = PAPPL_LOGLEVEL_INFO;
    for (const LogLevelName &entry : kLogLevels) {
        if (strcmp(entry.name, levelText) == 0) level = entry.level;
    }
    context->stateFile =
        option(printerapp::kOptionStateFile, printerapp::kDefaultStateFile, numOptions, options);
    context->filterPath =
        option(printerapp::kOptionFilter, printerapp::kInstalledFilter, numOptions, options);
    context->pdfToPsPath =
        option(printerapp::kOptionPdfToPs, printerapp::kInstalledPdfToPs, numOptions, options);
    std::string error;
    if (!context->serving) {
        return papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_NO_TLS, printerapp::kSystemName,
                                 port, printerapp::kDnssdSubtypes,
                                 option("spool-directory", printerapp::kDefaultSpoolDir, numOptions, options),
                                 "-", level, nullptr, false);
    }
    if (loadModel(option(printerapp::kOptionPpd, printerapp::kInstalledPpd, numOptions, options),
                  &context->model, &error) < 0) {
        fprintf(stderr, "%s: %s\n", printerapp::kProgramName, error.c_str());
        return nullptr;
    }
    char driver[256], model[256], device[256];
    if (read_opvp_keys(context->model.ppdPath.c_str(), driver, model, device) < 0) {
        fprintf(stderr, "%s: the model's PPD %s names no vector driver\n", printerapp::kProgramName,
                context->model.ppdPath.c_str());
        return nullptr;
    }
    if (loadVectorDriver(driver, model, &error) < 0) {
        fprintf(stderr, "%s: %s\n", printerapp::kProgramName, error.c_str());
        return nullptr;
    }

    pappl_system_t *system =
        papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_NO_TLS,
                          printerapp::kSystemName, port, printerapp::kDnssdSubtypes,
                          option("spool-directory", printerapp::kDefaultSpoolDir, numOptions, options),
                          option("log-file", "-", numOptions, options), level, nullptr, false);
    if (system == nullptr) {
        fprintf(stderr, "%s: cannot create the system\n", printerapp::kProgramName);
        return nullptr;
    }
    const char *listen = option("listen-hostname", printerapp::kDefaultListenHost, numOptions, options);
    context->announce = listensBeyondLoopback(listen);
    if (!papplSystemAddListeners(system, listen)) {
        fprintf(stderr, "%s: cannot listen on %s port %d\n", printerapp::kProgramName, listen, port);
        papplSystemDelete(system);
        return nullptr;
    }
    papplSystemSetPrinterDrivers(system, appDriverCount, appDrivers, nullptr, printerCreated,
                                 appDriverCallback, context);
    for (const char *format : kRenderedFormats)
        papplSystemAddMIMEFilter(system, format, printerapp::kPrinterFormat, renderDocument, context);
    papplSystemSetEventCallback(system, refuseUnroutedJobs, nullptr);
    papplSystemSetSaveCallback(system, saveState, context);
    if (!papplSystemLoadState(system, context->stateFile.c_str()))
        papplLog(system, PAPPL_LOGLEVEL_INFO, "No printers kept in %s yet.", context->stateFile.c_str());
    if (!context->announce) {
        // Also for printers whose names the state file kept from a run that
        // listened beyond loopback.
        papplSystemSetDNSSDName(system, nullptr);
        papplSystemIteratePrinters(system, unannounce, nullptr);
        papplLog(system, PAPPL_LOGLEVEL_INFO, "Listening on loopback only: no DNS-SD announcements.");
    }
    papplSystemAddTimerCallback(system, 0, printerapp::kIdleStatusIntervalSec, idleStatusTimer, context);
    printersLoaded = true;
    return system;
}

bool appDriverCallback(pappl_system_t *system, const char *driverName, const char *deviceUri, const char *,
                       pappl_pr_driver_data_t *driverData, ipp_t **driverAttrs, void *data) {
    if (strcmp(driverName, printerapp::kDriverName) != 0) return false;
    // Only the printers' own devices: PAPPL's other schemes (file:, socket:,
    // usb:) would let any local client that may add a printer have the
    // server write wherever it may write.
    if (!isOurDevice(deviceUri)) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR,
                 "Refusing the device \"%s\": only echousb: and echoparallel: devices.",
                 deviceUri != nullptr ? deviceUri : "");
        return false;
    }
    const AppContext *context = static_cast<const AppContext *>(data);
    fillDriverData(context->model, driverData);
    driverData->printfile_cb = printRaw;
    driverData->rstartjob_cb = rasterStartJob;
    driverData->rstartpage_cb = rasterStartPage;
    driverData->rwriteline_cb = rasterWriteLine;
    driverData->rendpage_cb = rasterEndPage;
    driverData->rendjob_cb = rasterEndJob;
    driverData->delete_cb = printerDeleted;
    // What IPP Everywhere asks for and this printer does as stated: no
    // preferred attributes, no colour management (the printer's own
    // rendering), and one-sided sheets.
    *driverAttrs = ippNew();
    ippAddBoolean(*driverAttrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    ippAddString(*driverAttrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr,
                 "auto");
    ippAddString(*driverAttrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr,
                 "auto");
    ippAddString(*driverAttrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr,
                 "normal");
    return true;
}
