#include "backend/common/pump.h"

#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "backend/common/backendConstants.h"
#include "backend/common/bidiSession.h"
#include "backend/common/statusReport.h"
#include "backend/common/termRequested.h"

namespace {

void reportSystemError(const char *text) { fprintf(stderr, "%s: %s\n", text, strerror(errno)); }

void reportReadError() { fputs("INFO: BidiRead error\n", stderr); }

// Ends the open status read and starts the next one.
void restartRead(BidiSession *session, bool *statusEnabled) {
    bidiSessionEndRead(session);
    if (bidiSessionStartRead(session, backend::kReadKindStatus) < 0) {
        reportReadError();
    } else {
        *statusEnabled = true;
    }
}

// One batch of status: read it all, log it, report it, and open the next read.
void statusCycle(BidiSession *session, bool *statusEnabled) {
    int total = 0;
    bool failed = false;
    for (;;) {
        int n = bidiSessionRead(session);
        failed = n < 0;
        if (n <= 0) break;
        total += n;
        if (session->statusLength >= backend::kStatusTextMax) break;
    }
    if (total <= 0) {
        // Nothing yet: the plug-in turns its descriptor ready again when it
        // wants asking. A read that failed (cut short by the alarm or a
        // signal) may leave it silent for good, so that read is ended and a
        // fresh one started; a plug-in that has gone is torn down by it.
        if (failed) restartRead(session, statusEnabled);
        return;
    }

    writeStatusLog(session, getenv(backend::kQueueVariable));
    BidiStatusEntry *first = parseStatus(session);
    if (first != nullptr) reportStatus(first, stderr);
    restartRead(session, statusEnabled);
}

// Writes the pending bytes once, under an alarm `limit` away. Returns the
// count written (0 when cut off by a signal) or -1 on a device error.
ssize_t writeChunk(int deviceFd, const char *data, ssize_t count, timeval limit) {
    itimerval alarmAt = {};
    alarmAt.it_value = limit;
    setitimer(ITIMER_REAL, &alarmAt, nullptr);
    ssize_t written = write(deviceFd, data, count);
    int error = errno;
    alarm(0);
    if (written >= 0) return written;
    if (error == ENOTTY) return write(deviceFd, data, count);
    if (error == EINTR) return 0;
    errno = error;
    return -1;
}

bool selectable(int fd) { return fd < FD_SETSIZE; }

// The time of day, from the same clock for the poll moments and the wait
// that ends at them (time() may lag behind it by a clock tick).
timespec clockNow() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The wait of a pump with a session: the read interval; with an interval of
// 0 the wait ends when the next second begins, the moment the status is due
// again, so the loop never spins while the input or the device is not ready.
timeval sessionWait(int readInterval) {
    timeval wait = {};
    if (readInterval > 0) {
        wait.tv_sec = readInterval;
        return wait;
    }
    timespec now = clockNow();
    long leftUsec = 1000000L - now.tv_nsec / 1000 + backend::kSecondTurnMarginUsec;
    wait.tv_sec = leftUsec / 1000000L;
    wait.tv_usec = leftUsec % 1000000L;
    return wait;
}

// How long one device write may block: the write alarm, and with an
// interval of 0 no longer than until status is due again, so that a printer
// taking no data does not hold up the reading of its status.
timeval writeLimit(const BidiSession *session) {
    timeval limit = {backend::kDeviceWriteAlarm, 0};
    if (session == nullptr || session->statusFd < 0 || session->readInterval > 0) return limit;
    timeval due = sessionWait(0);
    return timercmp(&due, &limit, <) ? due : limit;
}

}  // namespace

int pumpJob(BidiSession *session, int inputFd, int deviceFd) {
    char buffer[backend::kChunkBytes];
    ssize_t pending = 0;
    const char *writePos = buffer;
    bool statusEnabled = true;
    time_t lastPoll = clockNow().tv_sec;
    if (bidiSessionStartRead(session, backend::kReadKindStatus) < 0) {
        reportReadError();
        statusEnabled = false;
    }
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (inputFd < 0 || deviceFd < 0 || !selectable(inputFd) || !selectable(deviceFd)) {
        errno = EBADF;
        reportSystemError("select error");
        return bidiSessionEndRead(session);
    }

    for (;;) {
        // The plug-in may be torn down during the copy, which closes its
        // descriptor; so the session's current one is taken every time.
        int statusFd = session != nullptr ? session->statusFd : -1;
        if (!selectable(statusFd)) statusFd = -1;
        int limit = std::max({inputFd, deviceFd, statusFd}) + 1;

        fd_set readSet, writeSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        if (pending <= 0) {
            FD_SET(inputFd, &readSet);
        } else {
            FD_SET(deviceFd, &writeSet);
        }
        timeval wait = {};
        bool statusWatched = false;
        if (session != nullptr) {
            time_t now = clockNow().tv_sec;
            if (now - lastPoll > session->readInterval) {
                lastPoll = now;
                if (statusFd >= 0) {
                    FD_SET(statusFd, &readSet);
                    statusWatched = true;
                }
            }
            wait = sessionWait(session->readInterval);
        } else {
            wait.tv_sec = backend::kNoSessionWait;
        }

        if (select(limit, &readSet, &writeSet, nullptr, &wait) < 0) {
            reportSystemError("select error");
            continue;
        }

        if (termRequested && bidiSessionCancel(session) == 0) return bidiSessionEndRead(session);

        if (pending <= 0 && FD_ISSET(inputFd, &readSet)) {
            ssize_t n = read(inputFd, buffer, sizeof buffer);
            if (n < 0) {
                reportSystemError("read error");
                return bidiSessionEndRead(session);
            }
            if (n == 0) return bidiSessionEndRead(session);
            pending = n;
            writePos = buffer;
        }

        if (pending > 0 && FD_ISSET(deviceFd, &writeSet)) {
            ssize_t written = writeChunk(deviceFd, writePos, pending, writeLimit(session));
            if (written < 0) {
                reportSystemError("ERROR: Unable to send print file to printer");
                return bidiSessionEndRead(session);
            }
            pending -= written;
            writePos += written;
        }

        if (session != nullptr && statusEnabled && statusWatched && FD_ISSET(statusFd, &readSet)) {
            statusCycle(session, &statusEnabled);
        }
    }
}
