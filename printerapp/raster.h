// Raster documents (PWG raster, Apple raster, JPEG, PNG: PAPPL hands them
// over as lines) turned into printer data through the vector driver's image
// calls, so that every route ends in the printer's one data language. The
// driver is the one the model's PPD names (*opvpDriver), loaded once.
#pragma once

#include <pappl/pappl.h>

#include <string>

// Loads the vector driver at path for the model named model. Returns 0, or
// -1 with the reason in *error.
int loadVectorDriver(const std::string &path, const std::string &model, std::string *error);

// PAPPL's raster callbacks. Each returns false on a failure of the driver or
// the device; the job's message then says which.
bool rasterStartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool rasterStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool rasterWriteLine(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned y,
                     const unsigned char *line);
bool rasterEndPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool rasterEndJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
