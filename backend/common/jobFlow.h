// Entry and job flow of a backend: what echousb and echoparallel share, from
// the argument dispatch to the end of the job. Only the transport (how
// devices are listed and opened, and the texts that name them) differs.
#pragma once

#include <string>

struct BackendTransport {
    const char *programName;  // fixed name in the usage text
    // Prints the device-discovery lines on standard output; returns their count.
    int (*listDevices)();
    // Turns the device URI into the name openDevice takes and the open error
    // message shows (once per job, before the first attempt).
    std::string (*deviceName)(const char *uri);
    // Opens the device. Returns the descriptor, or -1 with errno set.
    int (*openDevice)(const char *name);
    const char *busyMessage;      // for EBUSY; the device is tried again
    const char *openErrorFormat;  // for other errors: the name, then the error
};

// Runs the backend as the scheduler calls it and returns its exit status:
// 0 after a listing or a job, 1 on a usage error, an unopenable print file or
// a device that cannot be opened for another reason than being busy or absent.
int runBackend(const BackendTransport &transport, int argc, char **argv);

// Opens the device through the transport, waiting 30 seconds and trying again
// for as long as it is busy or absent (EBUSY; ENOENT, EIO, ENXIO), with a
// message each time. Returns the descriptor, or -1 after writing the open
// error message for any other error.
int openDeviceWithRetry(const BackendTransport &transport, const std::string &name);

// Whether deviceFd is a printer device the backend may write to: a
// character device or a FIFO whose opened path lies under /dev. A regular
// file, a directory, or a node elsewhere (a path through "..", a link out of
// /dev) is not. Returns 0 when it is, -1 when it is not or cannot be told.
int checkPrinterDevice(int deviceFd);

// Clears ISIG, ECHO and ICANON on the device if it is a terminal, so that job
// bytes pass unchanged; on other devices nothing changes.
void makeDeviceRaw(int deviceFd);

// Catches SIGTERM and SIGALRM with onSignal, without the restart flag, so
// that either cuts a blocking call short with EINTR.
void installSignalHandlers();

// SIGTERM sets termRequested; SIGALRM only interrupts.
void onSignal(int signalNumber);

// Sends copies copies of the job on inputFd (0: standard input, else a file,
// rewound before each copy and announced with a PAGE line) to deviceFd with
// the session of the queue's PPD, then ends the job and the session.
void printJob(int deviceFd, int inputFd, int copies, int jobId);

// Reads a base-10 integer argument: its leading number, clamped to int; 0
// when it does not start with one.
int decimalArgument(const char *text);
