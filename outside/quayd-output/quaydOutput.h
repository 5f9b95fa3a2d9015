// quayd-output stand-in: the program that quayd starts once per configured
// printer, as "quayd-output NAME", with the daemon's standard descriptors.
// The suite relies only on that command line; quayd expects nothing back.
//
// What this stand-in does: it looks NAME up in "/etc/quayd.conf" (exit 1
// when the printer is not listed), then, until SIGTERM (exit 0), takes the
// printer's jobs off its list in order with joblist_first/joblist_remove,
// polling the list every kOutputPollMs while it is empty:
//
//   path entry   the document is appended to the entry's target, which must
//                already exist (a device node or a file; it is opened for
//                appending and never created, so a missing device does not
//                turn into a plain file under /dev)
//   plain entry  the document is handed to CUPS: "lp -d TARGET -t NAME",
//                run with an argument vector (no shell) and the document on
//                its standard input; delivered when lp exits with 0
//
// One instance delivers a printer's jobs at a time: it holds an flock on
// kOutputLockName in the printer's spool directory, and a later instance for
// the same printer (quayd leaves its output programs running when it stops,
// and a restarted daemon starts new ones) waits until the earlier one ends.
//
// A job that cannot be delivered stays first on the list and is tried again
// at the next poll (a delivery that broke off midway is then sent again
// whole). A delivered job whose removal fails is not sent again; only the
// removal is retried. A listed path is only opened when it names a document
// of this printer's spool directory, relative to that directory and without
// following a link, and delivered only when it is a regular file of this
// account with one link; any other line is dropped from the list unread,
// and the file it names is left alone.
#pragma once

inline constexpr int kOutputPollMs = 100;
inline constexpr const char kLpProgram[] = "lp";
inline constexpr const char kOutputLockName[] = "quayd-output.lock";

// Runs the loop above for `printer`. 0 after SIGTERM, -1 when the printer is
// not configured or the signal cannot be caught.
int output_run(const char *printer);

// Appends everything readable from `document` to the file or device
// `target`. 0, or -1 when it cannot be opened or a read or write fails.
int output_to_path(int document, const char *target);

// Runs "lp -d QUEUE -t TITLE" with `document` on its standard input and
// waits for it. 0 when lp exits with status 0, else -1.
int output_to_lp(int document, const char *queue, const char *title);
