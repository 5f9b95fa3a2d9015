// quayd-output stand-in: the program that quayd starts once per configured
// printer, as "quayd-output NAME", with the daemon's standard descriptors.
// The suite relies only on that command line; quayd expects nothing back.
//
// What this stand-in does: it looks NAME up in "/etc/quayd.conf" (exit 1
// when the printer is not listed), then, until SIGTERM (exit 0), takes the
// printer's jobs off its list in order with joblist_first/joblist_remove,
// polling the list every kOutputPollMs while it is empty, until SIGHUP
// (exit 0 once the job being delivered is out: quayd sends it when the
// printer's line changed, and starts the program again on the new line):
//
//   path entry   the document is appended to the entry's target, which must
//                already exist (a device node or a file; it is opened for
//                appending and never created, so a missing device does not
//                turn into a plain file under /dev)
//   plain entry  the document is handed to CUPS: "lp -d TARGET -t NAME",
//                run with an argument vector (no shell) and the document on
//                its standard input; delivered when lp exits with 0
//
// Each delivery is logged on standard error (printer, document as
// "PRINTER/NAME", the name quayd-spool stored it under, bytes). What it is
// doing ("idle", "delivering", "waiting for the device", "stalled") is kept
// in netprint::kOutputStateName in the printer's directory for quayd-jobs.
//
// One instance delivers a printer's jobs at a time: it holds an flock on
// netprint::kOutputLockName in the printer's spool directory, and a later instance for
// the same printer (quayd leaves its output programs running when it stops,
// and a restarted daemon starts new ones) waits until the earlier one ends.
//
// SIGTERM ends it at once, also in the middle of a job (the job stays
// listed and is sent again whole by the next run): a device is written
// without blocking and waited for with ppoll, and lp is watched and sent
// SIGTERM too.
//
// A job that cannot be delivered stays first on the list and is tried again
// at the next poll (a delivery that broke off midway is then sent again
// whole). A device that cannot be opened, or whose writes fail, is tried
// again after a growing wait (below). A delivered job whose removal fails is not sent again; only the
// removal is retried. A listed path is only opened when it names a document
// of this printer's spool directory, relative to that directory and without
// following a link, and delivered only when it is a regular file of this
// account with one link; any other line is dropped from the list unread,
// and the file it names is left alone.
#pragma once

inline constexpr long kOutputPollMs = 100;
// A device that cannot be opened or written to is tried again after a wait
// that doubles from kOutputPollMs up to this; the first failure of a run
// and the recovery are logged, not every try.
inline constexpr long kDeviceRetryMaxMs = 30000;
// The pause before writing again to a device that refused a write right
// after it was polled ready (a driver without poll support, such as lp).
inline constexpr long kBusyDevicePauseMs = 10;
// How often a running lp is looked at for its end, or for SIGTERM.
inline constexpr long kLpWatchMs = 50;
// output_to_path's results when the target cannot be opened, when a write
// to it fails (errno tells why for both), and either's when SIGTERM ended
// the delivery.
inline constexpr int kOutputNotOpened = -2;
inline constexpr int kOutputNotWritten = -3;
inline constexpr int kOutputStopped = -4;
inline constexpr const char kLpProgram[] = "lp";
// A device that takes no data for this long while a job waits on it is
// logged as stalled (once, and again when it goes on).
inline constexpr int kOutputStallSeconds = 60;
// What netprint::kOutputStateName holds, for quayd-jobs.
inline constexpr const char kStateIdle[] = "idle";
inline constexpr const char kStateDelivering[] = "delivering";
inline constexpr const char kStateWaitingForDevice[] = "waiting for the device";
inline constexpr const char kStateStalled[] = "stalled";

// Runs the loop above for `printer`. 0 after SIGTERM or SIGHUP, -1 when the
// printer is not configured or the signals cannot be caught.
int output_run(const char *printer);

// Appends everything readable from `document` to the file or device
// `target`. 0; kOutputNotOpened or kOutputNotWritten; kOutputStopped on
// SIGTERM; or -1 when the document cannot be read.
int output_to_path(int document, const char *target);

// Runs "lp -d QUEUE -t TITLE" with `document` on its standard input and
// waits for it. 0 when lp exits with status 0, kOutputStopped when SIGTERM
// came first (lp is sent SIGTERM), else -1.
int output_to_lp(int document, const char *queue, const char *title);
