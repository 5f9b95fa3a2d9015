// Fixed paths, texts, limits and timeouts of the backends: the code both
// share (session, pump, status report, job flow) and their two transports,
// USB printer-class device files and parallel ports.
#pragma once

#include <sys/types.h>
#include <cstddef>

namespace backend {

// PPD keywords that configure the bidi session.
static constexpr const char *kPluginKeyword = "*duplinkPlugin";
static constexpr const char *kReadIntervalKeyword = "*duplinkReadInterval";
// A PPD line: star, keyword, colon, blanks, a quoted value of letters and digits.
static constexpr const char *kPpdValuePattern = "^\\*(.*):[ \t]+\"([[:alnum:]]+)\"";
// PPD lines are read in pieces of at most this size (terminator included).
static constexpr int kPpdLineBytes = 8192;

// Capability query that asks whether the plug-in offers job control, and the
// answer that says it does.
static constexpr int kCapJobControl = 2;
static constexpr int kCapAvailable = 1;
// Kind of every status read the backends start.
static constexpr int kReadKindStatus = 1;
// Largest piece of status one read asks for.
static constexpr int kStatusPieceBytes = 512;
// Status text kept from one status cycle; a printer that sends more in one
// go has the rest left for the next cycle.
static constexpr int kStatusTextMax = 64 * 1024;

// Alarms (seconds) around calls that may block on the plug-in or the printer.
static constexpr unsigned kPluginCallAlarm = 3;   // bidiNew, bidiGetCap, bidiDestroy
static constexpr unsigned kStatusReadAlarm = 10;  // bidiRead
static constexpr unsigned kDeviceWriteAlarm = 2;  // each device write

// Job data move in chunks of up to this size (a device may take fewer bytes
// per write); one buffer of it lives on the pump's stack.
static constexpr int kChunkBytes = 64 * 1024;
// Wait of the pump when there is no session (seconds).
static constexpr int kNoSessionWait = 2;
// With a read interval of 0 the status is due at every new second of the
// clock; the pump's wait then ends this long after the second begins, so
// that the clock has surely moved on when it looks again.
static constexpr long kSecondTurnMarginUsec = 1000;

// Status report: the line that replaces the scheduler's set of printer
// reasons before the current ones are added; the INFO line of the messages
// (at most 1024 bytes with line end and terminator, each message at most 255
// characters) and what stands between two messages in it.
static constexpr const char *kStateClearAll = "STATE: none";
static constexpr int kInfoLineBytes = 1024;
static constexpr int kInfoPieceBytes = 256;
static constexpr const char *kInfoLinePrefix = "INFO: ";
static constexpr const char *kInfoSeparator = "; ";

// Per-queue status logs: directory, its mode, and the size of a log path.
static constexpr const char *kStatusLogDir = "/var/log/duplink/printer/";
static constexpr mode_t kStatusLogDirMode = 0755;
static constexpr int kLogPathBytes = 256;
// Environment variable that names the queue.
static constexpr const char *kQueueVariable = "PRINTER";

// --- Job flow ---------------------------------------------------------------

// Usage text on standard output; %s is the program's own fixed name.
static constexpr const char *kUsageFormat = "Usage: %s [job-id] [user] [title] [copies] [options] <file>\n";
// Argument counts: the program name alone lists devices; a job comes with
// six (job on standard input) or seven (job in a file).
static constexpr int kListingArgs = 1;
static constexpr int kStdinJobArgs = 6;
static constexpr int kFileJobArgs = 7;
// Positions of the job's arguments.
static constexpr int kJobIdArg = 1;
static constexpr int kCopiesArg = 4;
static constexpr int kFileArg = 6;
// Environment variable naming the queue's PPD file.
static constexpr const char *kPpdVariable = "PPD";

// Busy or absent devices are tried again after this many seconds, forever.
static constexpr unsigned kOpenRetrySeconds = 30;
static constexpr const char *kNotConnectedMessage =
    "INFO: Printer not connected; will retry in 30 seconds...\n";
static constexpr const char *kPrintFileError = "ERROR: unable to open print file";
// Only printer devices are written: the opened file must be a character
// device (or a FIFO) that lies under /dev, as the kernel names the file it
// opened (/proc/self/fd/N, so links under /dev to their nodes are fine).
// Anything else ends the job at once with this message about the URI.
static constexpr const char *kDeviceDir = "/dev/";
static constexpr const char *kOpenedPathFormat = "/proc/self/fd/%d";
static constexpr size_t kOpenedPathBytes = 4096;
static constexpr const char *kNotADeviceFormat = "ERROR: Device URI \"%s\" does not name a printer device\n";
static constexpr const char *kPageMessage = "PAGE: 1 / 1\n";
static constexpr const char *kReadyMessage = "INFO: Ready to print.\n";

// The session's language: at most 63 characters and the terminator.
static constexpr size_t kLanguageBytes = 64;
static constexpr const char *kUtf8Suffix = ".UTF-8";

// --- USB ----------------------------------------------------------------------

static constexpr const char *kUsbProgram = "echousb";
static constexpr const char *kUsbBusyMessage = "INFO: USB port busy; will retry in 30 seconds...\n";
static constexpr const char *kUsbOpenErrorFormat = "ERROR: Unable to open USB device \"%s\": %s\n";
// Device-file naming schemes, chosen by which first device exists.
static constexpr const char *kUsbLpPattern = "/dev/usb/lp%d";
static constexpr const char *kUsbLpFirst = "/dev/usb/lp0";
static constexpr const char *kUsbUsblpPattern = "/dev/usb/usblp%d";
static constexpr const char *kUsbUsblpFirst = "/dev/usb/usblp0";
static constexpr const char *kUsbFlatPattern = "/dev/usblp%d";
static constexpr int kUsbDeviceCount = 16;
static constexpr size_t kUsbPathBytes = 256;
// IEEE 1284 device ID: the ioctl's buffer, and the longest ID text kept.
static constexpr size_t kDeviceIdBytes = 1024;
static constexpr size_t kDeviceIdMaxText = 1022;
// LPIOC_GET_DEVICE_ID(1024): _IOC(_IOC_READ, 'P', 1, 1024).
static constexpr unsigned long kUsbGetDeviceIdRequest = 0x84005001UL;
// Make-and-model text, serial and built URI.
static constexpr size_t kUsbTextBytes = 1024;
// URI forms: a device path, or make and model (and serial) to search for.
static constexpr const char *kUsbDirectPrefix = "echousb:/dev/";
static constexpr size_t kUsbSchemeLength = 8;  // "echousb:"
static constexpr const char *kUsbSearchPrefix = "echousb://";
static constexpr const char *kUsbSerialQuery = "?serial=";

// --- Parallel -----------------------------------------------------------------

static constexpr const char *kParallelProgram = "echoparallel";
static constexpr const char *kParallelBusyMessage = "INFO: Parallel port busy; will retry in 30 seconds...\n";
static constexpr const char *kParallelOpenErrorFormat =
    "ERROR: Unable to open parallel port device file \"%s\": %s\n";
static constexpr int kParallelPortCount = 4;
// Naming schemes of the ports' device files, probed in this order; the
// first probe that opens decides the prefix of every port's path.
struct ParallelNaming {
    const char *probe;   // formatted with the port number (the first names one file for all)
    const char *prefix;  // followed by the port number gives the device path
};
static constexpr ParallelNaming kParallelNamings[] = {
    {"/dev/parallel/0", "/dev/parallel/"},
    {"/dev/lp%d", "/dev/lp"},
    {"/dev/par%d", "/dev/par"},
    {"/dev/printers/%d", "/dev/printers/"},
};
static constexpr const char *kParallelUnknownPrefix = "/dev/unknown-parallel";
// Kernel parport autoprobe files of a port, in the order tried.
static constexpr const char *kAutoprobePatterns[] = {
    "/proc/parport/%d/autoprobe",
    "/proc/sys/dev/parport/parport%d/autoprobe",
};
static constexpr size_t kAutoprobeLineBytes = 1024;
static constexpr size_t kParallelFieldBytes = 256;
// Parts of a split device URI.
static constexpr size_t kUriPartBytes = 1024;

}  // namespace backend
