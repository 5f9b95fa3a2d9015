// Fixed paths, sizes, keywords and messages of the PostScript filter
// pstozorvaneopvp, gathered in one place.
#ifndef FILTER_CONSTANTS_H
#define FILTER_CONSTANTS_H

#include <cstddef>

namespace filter {

// Temporary spool file: made with a unique name from this template (the
// X's are replaced, the ".ps" suffix kept) in the directory that TMPDIR
// names (the scheduler's private one), else in /tmp. A name nobody can
// foresee cannot be taken or linked beforehand by another account.
inline constexpr const char kSpoolDirVariable[] = "TMPDIR";
inline constexpr const char kSpoolDirDefault[] = "/tmp";
inline constexpr const char kSpoolNameTemplate[] = "zorvane_opvp_dataXXXXXX.ps";
inline constexpr int kSpoolNameSuffixLength = 3;  // ".ps"
// Room for the spool file's path, directory included.
inline constexpr std::size_t kSpoolPathSize = 4096;

// Read block of the spool step and copy block of the render pipeline; also
// the longest line that the spool step examines.
inline constexpr std::size_t kBlockSize = 262144;

// Alignment of the read and copy blocks: the kernel copies into a buffer
// that is not cache-line aligned several times slower.
inline constexpr std::size_t kBufferAlignment = 4096;

// Capacity asked for the pipe to the renderer.
inline constexpr std::size_t kPipeSize = 1048576;

// Keys, values and PPD value tokens: at most 255 characters and the NUL.
inline constexpr std::size_t kTokenSize = 256;

// Memory the captured features of one job may hold (each node with its key,
// its value and the allocator's own share, kCaptureNodeOverhead): a job of
// nothing but setpagedevice entries keeps the filter within a few MiB above
// its copy buffers. Features beyond it are not captured; a pair that
// repeats the one just captured is not captured again.
inline constexpr std::size_t kCaptureLimit = 1048576;
inline constexpr std::size_t kCaptureNodeOverhead = 16;

// PPD lines read by the filter's own readers: at most 1023 characters kept.
inline constexpr std::size_t kPpdLineSize = 1024;

// The DocInfo argument and the whole renderer command.
inline constexpr std::size_t kDocInfoSize = 1024;
inline constexpr std::size_t kCommandSize = 1024;

// The renderer command; the DocInfo argument goes between the two parts.
inline constexpr const char kCommandFormat[] =
    "gs -r%d -sPAPERSIZE=%s -q -dBATCH -dSAFER -dQUIET -dNOPAUSE "
    "-sDEVICE=%s -sDriver=%s -sModel=%s";
inline constexpr const char kCommandTail[] = " -sOutputFile=- -";
// Length of the format above and the tail together: the DocInfo argument
// must leave room for them in the command buffer.
inline constexpr std::size_t kCommandFixedLength = sizeof kCommandFormat - 1 + sizeof kCommandTail - 1;
static_assert(kCommandFixedLength == 111, "renderer command format changed");

inline constexpr const char kShellPath[] = "/bin/sh";
inline constexpr const char kShellName[] = "sh";
// Exit status of a child that could not execute the shell.
inline constexpr int kExecFailedStatus = 127;

// PostScript constructs captured while spooling.
inline constexpr const char kFeaturePrefix[] = "%%BeginFeature";
inline constexpr const char kDictOpen[] = "<<";
inline constexpr const char kSetPageDeviceEnd[] = ">>setpagedevice";
inline constexpr const char kPageSizeAlias[] = "ZVPageSizeName";

// Document structuring comments that count the job's pages.
inline constexpr const char kDscPage[] = "%%Page:";
inline constexpr const char kDscBeginDocument[] = "%%BeginDocument";
inline constexpr const char kDscEndDocument[] = "%%EndDocument";
// Room for the longest of them.
inline constexpr std::size_t kDscHeadSize = sizeof kDscBeginDocument;

// PPD keywords and options.
inline constexpr const char kPpdModel[] = "*opvpModel";
inline constexpr const char kPpdDriver[] = "*opvpDriver";
inline constexpr const char kPpdDevice[] = "*opvpDevice";
inline constexpr const char kPpdOptKeyMap[] = "*%ZVPpdToOptKey";
inline constexpr const char kPpdCommentStart[] = "*%";
inline constexpr const char kOptionPageSize[] = "PageSize";
inline constexpr const char kOptionResolution[] = "Resolution";
inline constexpr const char kPpdEnv[] = "PPD";

// Scheduler messages.
inline constexpr const char kMsgStart[] = "DEBUG: pstozorvaneopvp start.\n";
inline constexpr const char kMsgArgCount[] = "ERROR: pstozorvaneopvp illegal parameter number.\n";
inline constexpr const char kMsgBadOption[] = "ERROR: illegal option - ";
inline constexpr const char kMsgOpenFile[] = "ERROR: can't open file - ";
inline constexpr const char kMsgOpenData[] = "ERROR: can't open data file - ";
inline constexpr const char kMsgSpooled[] = "DEBUG: pstozorvaneopvp ps_ifd,%d.\n";
inline constexpr const char kMsgCommand[] = "ERROR: can't make parameter - ";
inline constexpr const char kMsgCopyBuffer[] = "ERROR: can't get copy buffer - ";
inline constexpr const char kMsgRenderer[] = "ERROR: can't start renderer - ";
inline constexpr const char kMsgExec[] = "execl() error\n";
inline constexpr const char kMsgReadError[] = "ERROR: pstozorvaneopvp read error,%d.\n";
inline constexpr const char kMsgWriteError[] = "ERROR: pstozorvaneopvp write error,%d.\n";
inline constexpr const char kMsgRendererStatus[] = "ERROR: pstozorvaneopvp renderer exited with status %d.\n";
inline constexpr const char kMsgRendererSignal[] = "ERROR: pstozorvaneopvp renderer killed by signal %d.\n";
// One line per page printed: the page number and its copies.
inline constexpr const char kMsgPage[] = "PAGE: %d 1\n";

// Standard filter arguments: program, job id, user, title, copies, options
// and the optional file.
inline constexpr int kArgOptions = 5;
inline constexpr int kArgFile = 6;
inline constexpr int kArgCountStdin = 6;
inline constexpr int kArgCountFile = 7;

}  // namespace filter

#endif
