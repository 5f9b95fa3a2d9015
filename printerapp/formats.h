// The document formats the printer has a route for, and what happens to a
// job in any other: PAPPL 1.3 takes such a job (its check of
// document-format at submission looks in the wrong attributes) and aborts
// it when it would print, with nothing but "Job aborted."; these give the
// job its reason.
#pragma once

#include <pappl/pappl.h>

// The formats the program renders through its own children (pdftops, the
// filter, Ghostscript), as PAPPL filters to the printer's own data.
constexpr const char *kRenderedFormats[] = {"application/pdf", "application/postscript"};

// Whether a document of format (a MIME media type) prints on this printer:
// rendered, as raster through PAPPL, or as the printer's own data.
bool formatHasRoute(const char *format);

// PAPPL's event callback: a job whose format has no route gets the message
// "The document format "..." is not supported." (or, for a document whose
// format could not be told from its content, "The document format could not
// be recognised.") and the reason document-format-error, from a thread of
// its own, as PAPPL calls this with the job locked.
void refuseUnroutedJobs(pappl_system_t *system, pappl_printer_t *printer, pappl_job_t *job,
                        pappl_event_t event, void *data);
