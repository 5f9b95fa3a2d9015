/*
 * Wraps the bidi plug-in library for one job's session. bidiSessionOpen builds the record from the
 * PPD keys, starts the plug-in on the device and asks for job control; the job and status-read
 * calls then reach the plug-in only while a handle exists. A plug-in answer of -1 to any of them
 * tears the plug-in down through bidiSessionDestroy but keeps the record, so later calls return -1
 * instead of touching a closed handle, and bidiSessionFree releases the record at the end. Calls
 * that may block run under an alarm, so that a hung plug-in is interrupted by SIGALRM.
 */
#include "backend/common/bidiSession.h"

#include <unistd.h>
#include <cstring>

#include "backend/common/backendConstants.h"
#include "backend/common/ppdKeys.h"
#include "backend/common/termRequested.h"
#include "outside/bidiformat/bidiFormat.h"
#include "outside/bidiplugin/bidiPlugin.h"

namespace {

// Answers of the plug-in library that the session gives a meaning.
constexpr int kPluginFailed = -1;
// bidiRead's answer for a read cut short; the session reports it as -1, while other negative
// answers pass through unchanged.
constexpr int kReadCutOff = -2;
constexpr int kJobRefused = -3;
constexpr int kCancelBusy = -4;

// Cancel answers of the plug-in and what the session returns for them; any
// other answer gives kCancelOther.
struct CancelMapping {
    int pluginAnswer;
    int returned;
};
// The job answers -3 and -4 swap places here: the plug-in's -4 returns -3 and its -3 returns -4;
// for example, an answer of 7 matches no row and gives kCancelOther.
constexpr CancelMapping kCancelTable[] = {
    {0, 0},
    {kPluginFailed, -2},
    {kCancelBusy, -3},
    {kJobRefused, -4},
};
constexpr int kCancelOther = -5;

// Frees only the parser and the record, never the plug-in, so it is called only where no handle is
// live: before bidiNew succeeded, or after bidiSessionDestroy in bidiSessionFree.
void releaseRecord(BidiSession *session) {
    deleteParser(session->parser);
    delete session;
}

}  // namespace

BidiSession *bidiSessionOpen(const char *ppdPath, int deviceFd, const char *language) {
    BidiSession *session = new BidiSession();
    session->parser = newParser();
    // Sets pluginName and readInterval; returns 0 only when a name was stored, so the dereference
    // of pluginName below is sound.
    if (readPpdKeys(ppdPath, session) < 0) {
        releaseRecord(session);
        return nullptr;
    }

    alarm(backend::kPluginCallAlarm);
    session->handle = bidiNew(session->pluginName->c_str(), deviceFd, deviceFd, nullptr);
    alarm(0);
    if (session->handle == nullptr) {
        releaseRecord(session);
        return nullptr;
    }

    alarm(backend::kPluginCallAlarm);
    int capability = bidiGetCap(session->handle, backend::kCapJobControl);
    // A -1 answer tears the plug-in down, but the session is still returned without a handle, with
    // statusFd -1 and no job control; the alarm set above also covers this bidiDestroy.
    if (capability == kPluginFailed) {
        bidiDestroy(session->handle);
        session->handle = nullptr;
    }
    alarm(0);

    // Only an answer of exactly 1 grants job control; 0, -1 or any other value leaves it off.
    session->jobCapable = capability == backend::kCapAvailable;
    session->statusFd = session->handle != nullptr ? bidiGetReadFD(session->handle) : -1;
    session->language = language != nullptr ? language : "";
    return session;
}

void bidiSessionDestroy(BidiSession *session) {
    // Returns at once on a second call or after a failure has already torn the plug-in down; the
    // parser is then left for releaseRecord.
    if (session == nullptr || session->handle == nullptr) return;
    alarm(backend::kPluginCallAlarm);
    bidiDestroy(session->handle);
    alarm(0);
    session->handle = nullptr;
    session->statusFd = -1;
    session->statusText.clear();
    deleteParser(session->parser);
    session->parser = nullptr;
}

void bidiSessionFree(BidiSession *session) {
    if (session == nullptr) return;
    bidiSessionDestroy(session);
    releaseRecord(session);
}

int bidiSessionStartJob(BidiSession *session, int jobId) {
    if (session == nullptr || !session->jobCapable || session->jobRefused) return -1;
    if (session->handle == nullptr) return -1;
    int rc = bidiStartJob(session->handle, jobId);
    if (rc == kJobRefused) session->jobRefused = true;
    // jobStarted and jobId are set even after -1 tore the plug-in down; a later end then stops at
    // the missing handle and returns -1.
    if (rc == kPluginFailed) bidiSessionDestroy(session);
    session->jobId = jobId;
    session->jobStarted = true;
    return rc;
}

int bidiSessionEndJob(BidiSession *session) {
    if (session == nullptr || !session->jobCapable || !session->jobStarted) return -1;
    if (session->handle == nullptr) return -1;
    int rc = bidiEndJob(session->handle);
    // After a refusal jobStarted stays true; the answer is not returned, since every call that
    // reached the plug-in gives 0.
    if (rc == kJobRefused) {
        session->jobRefused = true;
    } else if (rc == kPluginFailed) {
        bidiSessionDestroy(session);
    } else {
        session->jobStarted = false;
    }
    return 0;
}

int bidiSessionCancel(BidiSession *session) {
    if (session == nullptr || !session->jobCapable || session->handle == nullptr) return -1;
    // Uses the id of the last job start, or 0 when no start was made.
    int answer = bidiCancelJob(session->handle, session->jobId);
    int returned = kCancelOther;
    for (const CancelMapping &row : kCancelTable) {
        if (row.pluginAnswer == answer) returned = row.returned;
    }
    // With the flag cleared, the next pump, such as that of a later copy, runs without cancelling
    // again.
    if (answer == 0) termRequested = 0;
    if (answer == kPluginFailed) bidiSessionDestroy(session);
    return returned;
}

int bidiSessionStartRead(BidiSession *session, int kind) {
    // Only one read may be open at a time; a second start returns -1 and leaves the first open.
    if (session == nullptr || session->reading || session->handle == nullptr) return -1;
    int rc = bidiStartRead(session->handle, kind, session->language.c_str());
    if (rc == kPluginFailed) {
        bidiSessionDestroy(session);
        return -1;
    }
    session->statusLength = 0;
    session->reading = true;
    session->statusText.clear();
    return rc;
}

int bidiSessionRead(BidiSession *session) {
    if (session == nullptr) return -1;
    // If this start fails with -1, the plug-in is torn down and the handle check below returns -1.
    if (!session->reading) bidiSessionStartRead(session, backend::kReadKindStatus);
    if (session->handle == nullptr) return -1;

    // The extra zeroed byte keeps the piece terminated; statusLength counts all n bytes, while the
    // text keeps them only up to the first NUL, e.g. n = 10 with a NUL at offset 4 adds 10 to the
    // length and 4 characters to the text.
    char piece[backend::kStatusPieceBytes + 1] = {};
    alarm(backend::kStatusReadAlarm);
    int n = bidiRead(session->handle, piece, backend::kStatusPieceBytes);
    // A read cut off by a signal other than the alarm would leave the alarm
    // pending; it is cancelled on every path.
    alarm(0);
    if (n == kReadCutOff) return -1;
    if (n <= 0) return n;

    session->statusLength += n;
    session->statusText.append(piece, strnlen(piece, n));
    return n;
}

int bidiSessionEndRead(BidiSession *session) {
    if (session == nullptr) return -1;
    int rc = 0;
    if (session->reading) {
        if (session->handle == nullptr) {
            rc = -1;
        } else {
            rc = bidiEndRead(session->handle);
            if (rc == kPluginFailed) bidiSessionDestroy(session);
        }
    }
    // Cleared even after a failure, so the next read in bidiSessionRead starts afresh.
    session->reading = false;
    session->statusText.clear();
    return rc;
}
