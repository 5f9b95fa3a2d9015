// Every fixed name, path, port and limit of zorvane-printer-app, in one place.
#pragma once

#include <cstddef>

#include "printerapp/installPaths.h"

namespace printerapp {

// The program, as the main loop names its sub-commands, socket and web pages.
constexpr char kProgramName[] = "zorvane-printer-app";
constexpr char kVersion[] = "1.0.0";
constexpr char kSystemName[] = "Zorvane Printer Application";
constexpr char kFooterHtml[] =
    "Zorvane printer-side support suite &middot; printer application for the Zorvane Demo Printer";

// The IPP port it listens on (loopback only unless told otherwise); its
// manual page names it.
constexpr int kDefaultPort = 8632;
constexpr char kDefaultListenHost[] = "localhost";
// DNS-SD subtypes announced through avahi when it runs.
constexpr char kDnssdSubtypes[] = "_print,_universal";

// Where the server keeps its jobs and its printers between runs.
constexpr char kDefaultSpoolDir[] = "/var/spool/zorvane-printer-app";
constexpr char kDefaultStateFile[] = "/var/lib/zorvane-printer-app/zorvane-printer-app.state";

// Server options (-o NAME=VALUE) beside PAPPL's own.
constexpr char kOptionStateFile[] = "state-file";
constexpr char kOptionPpd[] = "model-ppd";
constexpr char kOptionFilter[] = "filter";
constexpr char kOptionPdfToPs[] = "pdftops";

// The one driver: the model of the PPD.
constexpr char kDriverName[] = "zorvane_demo";
// The printer's own data language, as a document format of its own.
constexpr char kPrinterFormat[] = "application/vnd.zorvane-opvp";

// Device schemes: the backends' own device URIs.
constexpr char kUsbScheme[] = "echousb";
constexpr char kParallelScheme[] = "echoparallel";

// Bounded waits of the device and the children.
constexpr int kDeviceWaitMs = 500;            // one wait for the device to take data or send status
constexpr int kIdleStatusWaitMs = 100;        // status read of an idle printer
constexpr int kIdleStatusIntervalSec = 2;     // how often an idle printer's status is read
constexpr int kChildWaitMs = 500;             // one wait for a child's output
constexpr int kChildPollMs = 50;              // between looks at children that are ending
constexpr int kChildStopGraceMs = 3000;       // SIGTERM to SIGKILL for a cancelled job's children
constexpr size_t kStatusReadBytes = 512;      // one status read from the printer
constexpr size_t kStatusTextMaxBytes = 8192;  // status text kept for one parse
constexpr size_t kCopyBytes = 65536;          // one block from a child or a file to the device

}  // namespace printerapp
