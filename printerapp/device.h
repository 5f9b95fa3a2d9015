// Device schemes for the printers the backends drive: "echousb:" and
// "echoparallel:" take the backends' own device URIs (echousb:/dev/usb/lp0,
// echousb://MAKE/MODEL?serial=..., echoparallel:/dev/lp0), so a CUPS queue's
// device carries over; devices are listed and opened with the backends' code.
//
// The printer's status is read from the device itself while a job is sent
// (also while the printer holds the data and takes nothing) and while it is
// idle, and parsed with the bidi format library as the backends parse it.
// Why not through the bidi plug-in, as the backends do: the plug-in
// library's status read waits without limit unless an alarm cuts it short,
// and PAPPL's threads own no signals. Here every wait is a poll timeout
// followed by the job's cancel check, so a job that is cancelled while the
// printer holds its data ends within one wait.
#pragma once

#include <pappl/pappl.h>

// Registers both schemes with PAPPL. Returns 0.
int registerDeviceSchemes();

// Tells an open device which job it is printing for: its status goes to the
// job's printer, and a write gives up once the job is cancelled. Null job:
// none. Returns 0, or -1 when the device is not one of ours.
int deviceAttachJob(pappl_device_t *device, pappl_job_t *job);

// Reads the status of an idle printer (one bounded wait) and applies it.
// Returns the number of status entries read, 0 when none came, -1 when the
// device is busy or cannot be opened.
int readIdleStatus(pappl_printer_t *printer);
