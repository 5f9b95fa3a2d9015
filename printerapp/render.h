// The document routes that end in the printer's data language: PDF and
// PostScript through the suite's filter (pstozorvaneopvp, Ghostscript with the
// model's vector driver), the printer's own data as it comes.
#pragma once

#include <pappl/pappl.h>

// PAPPL filter callback for application/pdf and application/postscript;
// data is the AppContext. Returns false when the job failed (its message
// says why) or was cancelled.
bool renderDocument(pappl_job_t *job, pappl_device_t *device, void *data);

// Driver callback for a job in the printer's own format: copied unchanged.
bool printRaw(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
