// The system and driver callbacks of the main loop: the server's options,
// listeners, state file, document routes and status timer, and the printer
// driver made from the model's PPD.
#pragma once

#include <pappl/pappl.h>

#include "printerapp/context.h"

// The drivers the main loop lists and the system offers: the model's one.
extern pappl_pr_driver_t appDrivers[];
extern const int appDriverCount;

// Creates the system for the "server" sub-command. Server options (-o):
// server-port (default kDefaultPort), listen-hostname (default loopback),
// log-file ("-": standard error, the default), log-level, spool-directory,
// state-file, model-ppd, filter, pdftops. data is the AppContext. Returns the
// system, or null (with a message on standard error) when it cannot run.
pappl_system_t *appSystemCallback(int numOptions, cups_option_t *options, void *data);

// PAPPL's driver callback: the one driver of the model.
bool appDriverCallback(pappl_system_t *system, const char *driverName, const char *deviceUri,
                       const char *deviceId, pappl_pr_driver_data_t *driverData, ipp_t **driverAttrs,
                       void *data);
