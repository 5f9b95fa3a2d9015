// Fixed paths, texts, limits and timeouts of the code both backends share.
#pragma once

#include <sys/types.h>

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

// Job data move in chunks of this size.
static constexpr int kChunkBytes = 4096;
// Wait of the pump when there is no session (seconds).
static constexpr int kNoSessionWait = 2;

// Status report line buffers.
static constexpr int kInfoLineBytes = 1024;
static constexpr int kInfoPieceBytes = 256;
static constexpr const char *kInfoPrefix = "INFO:";
// Limit used to put the prefix into the INFO line.
static constexpr int kInfoPrefixBytes = 6;

// Per-queue status logs: directory, its mode, and the size of a log path.
static constexpr const char *kStatusLogDir = "/var/log/duplink/printer/";
static constexpr mode_t kStatusLogDirMode = 0755;
static constexpr int kLogPathBytes = 256;
// Environment variable that names the queue.
static constexpr const char *kQueueVariable = "PRINTER";

}  // namespace backend
