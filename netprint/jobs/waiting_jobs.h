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

// Writes to `out` a header line and one line per waiting job of `printer`
// (nullptr: of every printer of the configuration, in its order):
// PRINTER, DOCUMENT, BYTES and AGE in aligned columns, jobs in list order,
// ages measured from `now`. A job whose document is missing or is not a
// document file shows "-" for its size and age. 0; -1 when the
// configuration cannot be read, `printer` is not in it, or a job list
// cannot be read (the other printers are still listed).
int jobs_list(const char *printer, std::time_t now, FILE *out);

// Cancels the waiting job whose document is named `document` (the name in
// the printer's spool directory): its list line goes and its document is
// deleted. 0; -1 when the printer is not configured, no such job waits, or
// the list cannot be rewritten.
int jobs_cancel(const char *printer, const char *document);
