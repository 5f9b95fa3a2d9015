/*
 * Serves the model bidi library calls for a printer reached through two plain descriptors.
 * bidiLibNew allocates a Printer record, and every later call receives that record back as its
 * opaque handle. Reads and the write check go through waitFor, which polls one descriptor.
 * waitFor, bidiLibRead and bidiLibWrite set the record's failed flag on errors and hang-ups, and
 * IsPrinterCommunicationError reports that flag. The job, read, write and control calls other than
 * the transfers answer 0.
 */
#include "outside/modelbidi/modelDefault.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "host/bidiLib.h"

volatile sig_atomic_t signalCatchedFlag = 0;

namespace {

struct Printer {
    int inputFd;
    int outputFd;
    bool failed;  // an I/O error or hang-up was seen
};

Printer *printerOf(void *handle) { return static_cast<Printer *>(handle); }

// Waits up to waitMs for events on fd; returns the events seen (0 on time-out
// or interruption) and marks the printer failed on error or hang-up.
short waitFor(Printer *printer, int fd, short events, int waitMs) {
    struct pollfd wait = {fd, events, 0};
    int ready = poll(&wait, 1, waitMs);
    // An interrupted poll is not a printer fault: it reads as nothing seen, so bidiLibRead answers
    // 0 and the host may ask again.
    if (ready < 0) {
        if (errno != EINTR) printer->failed = true;
        return 0;
    }
    if (wait.revents & (POLLERR | POLLNVAL)) printer->failed = true;
    // A hang-up with bytes still waiting: hand those on first.
    if ((wait.revents & POLLHUP) && !(wait.revents & POLLIN)) printer->failed = true;
    return wait.revents;
}

}  // namespace

extern "C" {

void *bidiLibNew(int inputFd, int outputFd, const char *) {
    Printer *printer = static_cast<Printer *>(malloc(sizeof(Printer)));
    if (printer == nullptr) return nullptr;
    *printer = Printer{inputFd, outputFd, false};
    return printer;
}

void bidiLibDestroy(void *handle) { free(handle); }

int IsPrinterCommunicationError(void *handle) { return handle == nullptr || printerOf(handle)->failed; }

// Query 2 answers 1; any other query, including negative ones, answers 0.
int bidiLibGetCap(void *, int32_t query) { return query == kModelCapJobControl ? 1 : 0; }

int bidiLibStartJob(void *, int32_t) { return 0; }

int bidiLibEndJob(void *) { return 0; }

int bidiLibCancelJob(void *, int32_t) { return 0; }

int bidiLibStartRead(void *, int32_t, const char *) { return 0; }

int bidiLibRead(void *handle, unsigned char *buffer, int32_t size) {
    Printer *printer = printerOf(handle);
    if (printer == nullptr || size < 0) return -1;
    if (size == 0) return 0;
    // A time-out, an interruption or an error all answer 0 here; an error still shows through the
    // failed flag.
    if (!(waitFor(printer, printer->inputFd, POLLIN, kModelReadWaitMs) & POLLIN)) return 0;
    ssize_t count = read(printer->inputFd, buffer, size);
    if (count < 0) {
        if (errno == EINTR || errno == EAGAIN) return 0;
        printer->failed = true;
        return -1;
    }
    if (count == 0) printer->failed = true;  // the printer hung up
    return static_cast<int>(count);
}

int bidiLibEndRead(void *) { return 0; }

int bidiLibStartWrite(void *) { return 0; }

int CanDataWriteRequest(void *handle, int32_t *) {
    Printer *printer = printerOf(handle);
    if (printer == nullptr) return 0;
    // A zero wait only samples readiness. A failure seen now or earlier answers 0 even when
    // POLLOUT is set.
    return (waitFor(printer, printer->outputFd, POLLOUT, 0) & POLLOUT) && !printer->failed;
}

int bidiLibWrite(void *handle, unsigned char *buffer, int32_t count) {
    Printer *printer = printerOf(handle);
    int32_t done = 0;
    // Short writes continue from where they stopped, and EINTR retries; any other error marks the
    // printer failed and ends the loop.
    while (printer != nullptr && done < count) {
        ssize_t n = write(printer->outputFd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            printer->failed = true;
            break;
        }
        done += n;
    }
    free(buffer);
    // The buffer is freed on every path. The full count comes back only when every byte went out,
    // so an error after 10 of 12 bytes gives -1.
    return done == count ? count : -1;
}

int bidiLibEndWrite(void *) { return 0; }

int bidiLibCtrl(void *, int32_t, const unsigned char *, int32_t) { return 0; }

}  // extern "C"
