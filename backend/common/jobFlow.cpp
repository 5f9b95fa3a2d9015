/*
 * Runs a backend from the scheduler's arguments: with the program name alone it lists devices;
 * with a job it opens the input, opens the device through the transport with retries, checks that
 * it is a printer device, makes it raw and installs the signal handlers, in that order. printJob
 * then opens the bidi session, starts the job, pumps each copy, ends the job and frees the
 * session. The transport supplies only device listing, naming, opening and the messages about
 * them.
 */
#include "backend/common/jobFlow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/common/backendConstants.h"
#include "backend/common/bidiSession.h"
#include "backend/common/messageLocale.h"
#include "backend/common/pump.h"
#include "backend/common/termRequested.h"

namespace {

// Errors taken as the device being absent for now, which are retried rather than ending the job.
bool isAbsent(int error) { return error == ENOENT || error == EIO || error == ENXIO; }

// Opens the job's input: standard input for six arguments, the file for
// seven. Returns the descriptor, or -1 after the print-file message.
int openJobInput(int argc, char **argv) {
    // Descriptor 0 marks standard input; printJob rewinds and announces pages only for other
    // descriptors.
    if (argc == backend::kStdinJobArgs) return 0;
    // Close-on-exec: the plug-in the session starts must not hold the job.
    int fd = open(argv[backend::kFileArg], O_RDONLY | O_CLOEXEC);
    if (fd < 0) fprintf(stderr, "%s: %s\n", backend::kPrintFileError, strerror(errno));
    return fd;
}

}  // namespace

int decimalArgument(const char *text) {
    // Only the leading digits count, e.g. "3x" gives 3 and "abc" gives 0; an overflowing long such
    // as "99999999999" clamps to INT_MAX.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void onSignal(int signalNumber) {
    if (signalNumber == SIGTERM) termRequested = 1;
}

void installSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, the alarms set around plug-in calls and device writes end a blocked call
    // with EINTR.
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int checkPrinterDevice(int deviceFd) {
    struct stat info;
    if (fstat(deviceFd, &info) != 0) return -1;
    if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) return -1;
    char link[backend::kOpenedPathBytes];
    snprintf(link, sizeof link, backend::kOpenedPathFormat, deviceFd);
    char opened[backend::kOpenedPathBytes];
    // readlink does not terminate its result, so one byte is kept for the terminator; a longer
    // path is cut at 4095 bytes.
    ssize_t length = readlink(link, opened, sizeof opened - 1);
    if (length <= 0) return -1;
    opened[length] = '\0';
    // The kernel's resolved path is compared with "/dev/": for example, "/dev/usb/lp0" passes and
    // "/tmp/job" fails.
    return strncmp(opened, backend::kDeviceDir, strlen(backend::kDeviceDir)) == 0 ? 0 : -1;
}

void makeDeviceRaw(int deviceFd) {
    termios attributes = {};
    tcgetattr(deviceFd, &attributes);
    attributes.c_lflag &= ~(ISIG | ECHO | ICANON);
    tcsetattr(deviceFd, TCSANOW, &attributes);
}

int openDeviceWithRetry(const BackendTransport &transport, const std::string &name) {
    for (;;) {
        int fd = transport.openDevice(name.c_str());
        if (fd >= 0) return fd;
        // Saved before any output call can change errno.
        int error = errno;
        if (isAbsent(error)) {
            fputs(backend::kNotConnectedMessage, stderr);
        } else if (error == EBUSY) {
            fputs(transport.busyMessage, stderr);
        } else {
            fprintf(stderr, transport.openErrorFormat, name.c_str(), strerror(error));
            return -1;
        }
        sleep(backend::kOpenRetrySeconds);
    }
}

void printJob(int deviceFd, int inputFd, int copies, int jobId) {
    std::string language = getMessageLocale();
    // The session may be null (no PPD, no plug-in name, or the plug-in failed to start); every
    // session call accepts null, so the job is still printed without status.
    BidiSession *session = bidiSessionOpen(getenv(backend::kPpdVariable), deviceFd, language.c_str());
    bidiSessionStartJob(session, jobId);
    while (copies > 0) {
        copies--;
        // Standard input cannot be rewound, which is why it gets one copy in runBackend.
        if (inputFd != 0) {
            fputs(backend::kPageMessage, stderr);
            lseek(inputFd, 0, SEEK_SET);
        }
        // The pump's result is ignored, so each remaining copy is sent even after an error in one.
        pumpJob(session, inputFd, deviceFd);
    }
    bidiSessionEndJob(session);
    bidiSessionDestroy(session);
    bidiSessionFree(session);
}

int runBackend(const BackendTransport &transport, int argc, char **argv) {
    // Unbuffered, so each message line reaches the scheduler at once.
    setvbuf(stderr, nullptr, _IONBF, 0);
    // Writing to a FIFO with no reader then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    if (argc == backend::kListingArgs) {
        transport.listDevices();
        return 0;
    }
    if (argc != backend::kStdinJobArgs && argc != backend::kFileJobArgs) {
        printf(backend::kUsageFormat, transport.programName);
        return 1;
    }
    int inputFd = openJobInput(argc, argv);
    if (inputFd < 0) return 1;
    // A count of 0 or less sends nothing, although the job still opens the device and reports
    // ready.
    int copies = argc == backend::kFileJobArgs ? decimalArgument(argv[backend::kCopiesArg]) : 1;

    // argv[0] holds the device URI, which the transport turns into the name to open.
    int deviceFd = openDeviceWithRetry(transport, transport.deviceName(argv[0]));
    if (deviceFd < 0) return 1;
    // Checked before any byte or terminal setting reaches it; what the URI
    // names will not turn into a device by waiting, so there is no retry.
    if (checkPrinterDevice(deviceFd) < 0) {
        fprintf(stderr, backend::kNotADeviceFormat, argv[0]);
        close(deviceFd);
        if (inputFd != 0) close(inputFd);
        return 1;
    }
    makeDeviceRaw(deviceFd);
    // Until here SIGTERM keeps its default action, so a job still waiting for its device ends at
    // once; from here on it only sets termRequested for the pump.
    installSignalHandlers();

    printJob(deviceFd, inputFd, copies, decimalArgument(argv[backend::kJobIdArg]));
    close(deviceFd);
    if (inputFd != 0) close(inputFd);
    fputs(backend::kReadyMessage, stderr);
    return 0;
}
