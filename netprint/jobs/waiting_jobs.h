// What quayd-jobs shows and does: the waiting jobs of the configured
// printers, and the cancelling of one. Messages go to standard error,
// prefixed "quayd-jobs: ".
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// An age in seconds as the listing shows it: the largest unit without
// padding, each smaller one in two digits, down to seconds:
// "45s", "3m12s", "2h05m07s", "4d03h05m07s". A negative age (a clock set
// back) is "0s".
std::string jobs_format_age(long long seconds);

// Writes to `out` a table of the printers shown, PRINTER, DELIVERY and
// WAITING: what its quayd-output is doing ("idle", "delivering", "waiting
// for the device", "stalled"; "stopped" when none runs) and how many listed
// jobs wait; then an empty line. Then a header line and one line per
// waiting job of `printer`
// (nullptr: of every printer of the configuration, in its order, then of
// every other printer directory of the spool, in name order): PRINTER,
// DOCUMENT, BYTES, AGE and NOTE in aligned columns, each printer's jobs in
// list order and then its documents that no list names, ages measured from
// `now`. NOTE is empty, or words joined by commas: "unconfigured" (the
// printer is no longer configured), "unlisted" (no job list names the
// document: a quayd-spool ended before it was stored), "storing" (a
// quayd-spool is writing it). A job whose document is missing or is not a
// document file shows "-" for its size and age. 0; -1 when the
// configuration or the spool root cannot be read, `printer` is neither
// configured nor in the spool, or a job list cannot be read (the other
// printers are still listed).
int jobs_list(const char *printer, std::time_t now, FILE *out);

// Cancels the job whose document is named `document` (the name in the
// printer's spool directory): a listed job's line goes and its document is
// deleted; an unlisted document is deleted unless a quayd-spool is writing
// it or it changed within kRequestDeadlineSeconds. 0; -1 when the printer
// is neither configured nor in the spool, no such job waits, or it cannot
// be cancelled (reported).
int jobs_cancel(const char *printer, const char *document);

// Cancels every job of `printer` as jobs_cancel does, and writes
// "PRINTER: N cancelled" to `out`. 0; -1 when the printer is unknown or a
// job could not be cancelled (the others still are).
int jobs_cancel_all(const char *printer, FILE *out);
