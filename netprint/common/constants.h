// Fixed paths, ports and limits of the network print service (quayd and
// quayd-spool). Every other file of the service takes them from here.
#pragma once

#include <cstddef>

namespace netprint {

// Configuration file and its reading limits.
inline constexpr const char kConfPath[] = "/etc/quayd.conf";
inline constexpr std::size_t kConfLineSize = 4096;   // one line piece, NUL included
inline constexpr std::size_t kConfFieldSize = 4096;  // one field, NUL included
inline constexpr int kConfMaxPrinters = 100;

// Services database entries of the two listening ports.
inline constexpr const char kPrintService[] = "quayd";
inline constexpr const char kStatusService[] = "quays";
inline constexpr const char kServiceProtocol[] = "tcp";
inline constexpr int kPrintPortDefault = 22222;
inline constexpr int kStatusPortDefault = 22223;

// Spool layout. The spool root and every printer directory belong to the
// account quayd runs as and are private to it (0700): quayd-output runs as
// quayd's child under the same account, and nobody else has any business
// there. Documents, the list, its lock and its temporary copy are 0600.
inline constexpr const char kSpoolRoot[] = "/var/spool/quayd/";
inline constexpr const char kSpoolFallback[] = "/var/spool";
inline constexpr unsigned kSpoolDirMode = 0700;
inline constexpr unsigned kSpoolFileMode = 0600;
inline constexpr const char kDocumentPattern[] = "/XXXXXX";
inline constexpr const char kDocumentChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr int kDocumentNameTries = 100;  // fresh names tried before giving up
inline constexpr const char kJobListName[] = "quayd-job-list";
// In the spool root: the configuration as quayd last accepted it, which the
// programs of the service look printers up in (conf_served.h).
inline constexpr const char kServedConfName[] = ".quayd.conf";
inline constexpr const char kJobListTempSuffix[] = ".$$$";
inline constexpr const char kJobListLockSuffix[] = ".lock";
inline constexpr std::size_t kPathSize = 4096;     // every built path, NUL included
inline constexpr std::size_t kJobLineSize = 4094;  // one job-list read, NUL included
// Symbolic links followed on the way to a trusted place (an administrator's
// link for the spool root, a helper in the working directory): as many as
// the kernel follows in one path.
inline constexpr int kMaxTrustedLinks = 40;

// Waiting for a job list's lock is bounded, so that a lock that someone
// holds for ever refuses jobs instead of hanging every connection.
inline constexpr long kListLockWaitMs = 3000;
inline constexpr long kListLockRetryMs = 5;

// Room kept free on the spool's file system for the rest of the system: a
// Print-Job that would leave less than the smaller of kSpoolReserveBytes and
// kSpoolReservePercent of the file system is refused as busy.
inline constexpr unsigned long long kSpoolReserveBytes = 64ULL * 1024 * 1024;
inline constexpr unsigned kSpoolReservePercent = 5;

// Jobs a printer's list may hold before further Print-Jobs are refused as
// busy. cupsd keeps 500 jobs in all by default (MaxJobs), history included;
// these are waiting jobs only, of one printer. Every append and removal
// reads the whole list under its lock, so the cap also bounds that work
// (about 30 KiB at 1000 lines).
inline constexpr int kMaxWaitingJobs = 1000;

// quayd: the programs it starts.
inline constexpr const char kOutputProgram[] = "quayd-output";
inline constexpr const char kSpoolProgram[] = "quayd-spool";
inline constexpr const char kStatusProgram[] = "quayd-status";
inline constexpr const char kStatusFdOption[] = "-s";
// In each printer's directory: the lock a running quayd-output holds (one
// delivers a printer's jobs at a time), and the line that says what it is
// doing, which quayd-jobs shows.
inline constexpr const char kOutputLockName[] = "quayd-output.lock";
inline constexpr const char kOutputStateName[] = "quayd-output.state";

// quayd: limits that keep it serving under load. The listen queue is the
// system's maximum (read from kSomaxconnPath, else SOMAXCONN), so bursts
// wait in it instead of being refused; while kMaxSpoolHandlers quayd-spool
// processes run, further print connections wait there too. An accept that
// runs out of descriptors, memory or buffers is tried again after
// kAcceptPauseMs instead of ending the daemon.
inline constexpr const char kSomaxconnPath[] = "/proc/sys/net/core/somaxconn";
inline constexpr int kMaxSpoolHandlers = 100;
inline constexpr long kAcceptPauseMs = 100;
// Further limits, so that one client cannot take the service from the rest:
// at most kMaxConnectionsPerClient status connections and
// kMaxPrintConnectionsPerClient print connections served from one client
// address, and at most kMaxStatusHandlers quayd-status processes (further
// status connections wait in the listen queue, like print ones). A client's
// further status connections are closed at once; its further print
// connections wait in quayd, kMaxWaitingConnections in all (when they are
// full, the client with the most waiting loses its newest), and a free
// handler goes to the waiting client with the fewest running: a busy client
// is slowed to its share, never refused, and a newcomer is served first.
// The print share is a third of the handlers: a CUPS server forwarding its
// queue through one address keeps the processors busy with it alone, and
// three addresses of slow connections still leave handlers to others.
inline constexpr int kMaxConnectionsPerClient = 16;
inline constexpr int kMaxPrintConnectionsPerClient = 32;
inline constexpr int kMaxStatusHandlers = 100;
inline constexpr int kMaxWaitingConnections = 512;

// quayd starts again a quayd-output that ended: after kOutputRestartFirstSeconds,
// the wait doubling with each further end up to kOutputRestartMaxSeconds; one
// that ran kOutputStableSeconds before it ended starts the count afresh.
inline constexpr int kOutputRestartFirstSeconds = 1;
inline constexpr int kOutputRestartMaxSeconds = 60;
inline constexpr int kOutputStableSeconds = 60;

// quayd-spool's fixed buffers.
inline constexpr std::size_t kMessageSize = 4096;   // IPP message buffer
inline constexpr std::size_t kHttpLineSize = 4096;  // one HTTP header line, NUL included
inline constexpr std::size_t kIppFieldSize = 4096;  // attribute name or value, NUL included
inline constexpr std::size_t kIppHeaderSize = 8;
inline constexpr std::size_t kCopyBlockSize = 4096;  // document data per read
inline constexpr std::size_t kReplyLineSize = 320;   // one HTTP reply line: the Date line and
                                                     // its 256-byte date text fit

// quayd-spool's request bodies and connections.
inline constexpr std::size_t kBodyLimit = 2147483647;   // largest body: a Content-Length,
                                                        // or a chunked body's chunks together
inline constexpr std::size_t kIntakeBlockSize = 65536;  // body data per read and per write
inline constexpr int kIdleLimitSeconds = 60;            // a connection silent this long is closed
inline constexpr char kContinueReply[] = "HTTP/1.1 100 Continue\r\n\r\n";
// A request's header and attribute section must have come whole within this
// time of its first byte.
inline constexpr int kRequestDeadlineSeconds = 30;
// Its body (the document data) then has a grace of kBodyGraceSeconds, after
// which every kBodyRateWindowSeconds must bring at least kBodyMinRate bytes
// a second, as web servers ask (mod_reqtimeout's body=20,MinRate=500). A
// body that falls behind is given up: the partial document is removed and
// the client answered busy with "Connection: close".
inline constexpr int kBodyGraceSeconds = 20;
inline constexpr int kBodyRateWindowSeconds = 10;
inline constexpr long kBodyMinRate = 500;
// A reply (or the interim "100 Continue") that the client does not take
// within this time ends the connection: each write waits at most this long,
// and a reply's writes together at most twice as long.
inline constexpr int kSendTimeoutSeconds = 30;
// The connection's send buffer, fixed instead of grown by the system: a
// client that reads no replies holds at most this much of them, and meets
// the send time-out after a few hundred, not after megabytes.
inline constexpr int kReplyBufferSize = 65536;
// So a handler whose client sends too slowly or does not read ends within
// kRequestDeadlineSeconds + kBodyGraceSeconds + 2 * kSendTimeoutSeconds
// (110 s) of the request's first byte; quayd(8) states two minutes.
inline constexpr int kSlowClientBoundSeconds = 120;
static_assert(kRequestDeadlineSeconds + kBodyGraceSeconds + 2 * kSendTimeoutSeconds <=
                  kSlowClientBoundSeconds,
              "the bound quayd(8) states holds");

// The status port's stand-in (quayd-status): the printer name line must
// have come whole within this time of the connection, and the answer is
// written within kSendTimeoutSeconds.
inline constexpr int kStatusLineDeadlineSeconds = 10;

// The log: one line on standard error, cut to this length, line end included.
inline constexpr std::size_t kLogLineSize = 1024;

// quayd-migrate-spool: run by the package's postinst, it takes the spool of
// a version whose quayd ran as root (directories everyone could write) over
// for the service's account. The old spool is moved at once into
// kSpoolAside, a directory of root's alone beside the spool root, as
// kSpoolAsideEntry followed by a number; its waiting jobs are copied into a
// fresh spool and the rest removed. A tree is removed holding at most
// kRemoveHeldDirs directories open: a directory deeper than that is moved up
// to the tree's top (as kFlattenedEntry and a number) and removed from
// there; a tree whose removal takes more than kRemoveStepLimit entries
// (someone keeps adding) is left, and said so. The log line that names what
// was left out of the new spool keeps the first kLeftOutKept entries, each
// name cut to kLogNameSize bytes.
inline constexpr const char kMigrateProgram[] = "quayd-migrate-spool";
inline constexpr const char kSpoolAside[] = "/var/spool/quayd.migrating";
inline constexpr const char kSpoolAsideEntry[] = "spool.";
inline constexpr const char kFlattenedEntry[] = "deep.";
inline constexpr std::size_t kRemoveHeldDirs = 64;
inline constexpr long kRemoveStepLimit = 10000000;
inline constexpr std::size_t kLeftOutKept = 200;
inline constexpr std::size_t kLogNameSize = 160;
inline constexpr int kMigrateFailure = 1;
inline constexpr int kMigrateUsageError = 2;

// quayd-jobs, the administrator's command: its name in messages and its
// exit statuses (0 success, 1 failure, 2 a command line it does not take).
inline constexpr const char kJobsProgram[] = "quayd-jobs";
inline constexpr int kJobsFailure = 1;
inline constexpr int kJobsUsageError = 2;

}  // namespace netprint
