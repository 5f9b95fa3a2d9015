// The job, read, write and control commands of bidihost.
#include <arpa/inet.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "host/bidiCommon.h"
#include "host/bidiLib.h"
#include "host/bidiProc.h"

using namespace bidi;

namespace {

// Diagnostics hook of this module; the delivered build writes nothing.
__attribute__((format(printf, 1, 2))) void bidiProcTrace(const char *, ...) {}

#define TRACE(format, ...) bidiProcTrace(format, __FILE__, __LINE__, __func__, ##__VA_ARGS__)
#define TRACE_AS(name, format, ...) bidiProcTrace(format, __FILE__, __LINE__, name, ##__VA_ARGS__)

// Write commands that got past the communication test; for the trace only.
int writeCount = 0;

// Answers -1 and returns true when the library reports that the printer
// cannot be reached; every command of this module starts with it.
bool communicationFailed(HostSession *session, const char *name) {
    if (!IsPrinterCommunicationError(session->handle)) return false;
    TRACE_AS(name, "%s(%d) %s: printer communication error.\n");
    sendResult(session, -1);
    return true;
}

// Answers an error reply and returns true when the payload length is wrong.
bool lengthRefused(HostSession *session, const char *name, int length, bool lengthOk) {
    if (lengthOk) return false;
    TRACE_AS(name, "%s(%d) %s: illegal length %d.\n", length);
    sendError(session);
    return true;
}

// Answers an error reply and returns true when the state forbids the command.
bool stateRefused(HostSession *session, const char *name, uint32_t id) {
    if (commandAllowed(session, id)) return false;
    TRACE_AS(name, "%s(%d) %s: illegal call.\n");
    sendError(session);
    return true;
}

// A buffer for a size the client asked for; null when it cannot be had or
// is beyond kDataBytesMax. Zero bytes still give a buffer, so the library
// always gets one.
unsigned char *allocateData(int32_t size) {
    if (size < 0 || size > kDataBytesMax) return nullptr;
    return static_cast<unsigned char *>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
}

int32_t word(const HostSession *session, int index) {
    return static_cast<int32_t>(session->cmdBuffer[index]);
}

enum class Payload { Zero, OneWord, Any };

enum class StateChange {
    None,
    EnterJob,       // saved state := state; state := in job
    EnterWriting,   // saved state := state; state := writing
    Restore,        // state := saved state; saved state := idle
    IdleOnSuccess,  // library result 0: state and saved state := idle
};

// The commands that only check, change the state, call the library and answer.
struct SimpleCommand {
    const char *name;
    uint32_t id;
    const char *entryTrace;
    Payload payload;
    StateChange before;  // happens whatever the library answers
    int (*call)(void *handle, int32_t word0);
    bool replyWhenSignalled;  // answered even when a SIGHUP came meanwhile
    StateChange after;
    const char *resultTrace;  // for a non-zero library result
};

constexpr SimpleCommand kStartJob = {"bidiProcStartJob",
                                     kCmdStartJob,
                                     "%s(%d) %s: len = %d\n",
                                     Payload::OneWord,
                                     StateChange::EnterJob,
                                     [](void *h, int32_t jobId) { return bidiLibStartJob(h, jobId); },
                                     true,
                                     StateChange::None,
                                     "%s(%d) %s: result = %d\n"};
constexpr SimpleCommand kEndJob = {"bidiProcEndJob",
                                   kCmdEndJob,
                                   "%s(%d) %s\n",
                                   Payload::Zero,
                                   StateChange::None,
                                   [](void *h, int32_t) { return bidiLibEndJob(h); },
                                   true,
                                   StateChange::IdleOnSuccess,
                                   "%s(%d) %s: result = %d\n"};
constexpr SimpleCommand kCancelJob = {"bidiProcCancelJob",
                                      kCmdCancelJob,
                                      "%s(%d) %s\n",
                                      Payload::OneWord,
                                      StateChange::None,
                                      [](void *h, int32_t jobId) { return bidiLibCancelJob(h, jobId); },
                                      true,
                                      StateChange::None,
                                      "%s(%d) %s: result = %d\n"};
constexpr SimpleCommand kEndRead = {"bidiProcEndRead",
                                    kCmdEndRead,
                                    "%s(%d) %s\n",
                                    Payload::Zero,
                                    StateChange::Restore,
                                    [](void *h, int32_t) { return bidiLibEndRead(h); },
                                    false,
                                    StateChange::None,
                                    "%s(%d) %s: result = %d\n"};
constexpr SimpleCommand kStartWrite = {"bidiProcStartWrite",
                                       kCmdStartWrite,
                                       "%s(%d) %s\n",
                                       Payload::Zero,
                                       StateChange::EnterWriting,
                                       [](void *h, int32_t) { return bidiLibStartWrite(h); },
                                       false,
                                       StateChange::None,
                                       "%s(%d) %s: bidiLibStartWrite() result = %d\n"};
constexpr SimpleCommand kEndWrite = {"bidiProcEndWrite",
                                     kCmdEndWrite,
                                     "%s(%d) %s\n",
                                     Payload::Any,
                                     StateChange::Restore,
                                     [](void *h, int32_t) { return bidiLibEndWrite(h); },
                                     false,
                                     StateChange::None,
                                     "%s(%d) %s: result = %d\n"};

void changeState(HostSession *session, StateChange change, int result) {
    switch (change) {
        case StateChange::None:
            break;
        case StateChange::EnterJob:
            session->savedState = session->state;
            session->state = kStateInJob;
            break;
        case StateChange::EnterWriting:
            session->savedState = session->state;
            session->state = kStateWriting;
            break;
        case StateChange::Restore:
            session->state = session->savedState;
            session->savedState = kStateIdle;
            break;
        case StateChange::IdleOnSuccess:
            if (result == 0) {
                session->state = kStateIdle;
                session->savedState = kStateIdle;
            }
            break;
    }
}

bool payloadOk(Payload payload, int length) {
    switch (payload) {
        case Payload::Zero:
            return length == 0;
        case Payload::OneWord:
            return length == kWordBytes;
        case Payload::Any:
            break;
    }
    return true;
}

void runSimpleCommand(HostSession *session, int length, const SimpleCommand &command) {
    TRACE_AS(command.name, command.entryTrace, length);
    if (communicationFailed(session, command.name) ||
        lengthRefused(session, command.name, length, payloadOk(command.payload, length)) ||
        stateRefused(session, command.name, command.id))
        return;
    changeState(session, command.before, 0);
    int result = command.call(session->handle, word(session, 0));
    if (result != 0) TRACE_AS(command.name, command.resultTrace, result);
    if (command.replyWhenSignalled || signalCatchedFlag == 0) sendResult(session, result);
    changeState(session, command.after, result);
}

// Sleeps in half-second steps until a signal has been caught.
void sleepUntilSignal() {
    const struct timeval step = {0, kWriteRetrySleepUsec};
    while (signalCatchedFlag == 0) selectSleep(&step);
}

}  // namespace

void bidiProcStartJob(HostSession *session, int length) { runSimpleCommand(session, length, kStartJob); }

void bidiProcEndJob(HostSession *session, int length) { runSimpleCommand(session, length, kEndJob); }

void bidiProcCancelJob(HostSession *session, int length) { runSimpleCommand(session, length, kCancelJob); }

void bidiProcEndRead(HostSession *session, int length) { runSimpleCommand(session, length, kEndRead); }

void bidiProcStartWrite(HostSession *session, int length) { runSimpleCommand(session, length, kStartWrite); }

void bidiProcEndWrite(HostSession *session, int length) { runSimpleCommand(session, length, kEndWrite); }

// StartRead payload:
//   word 0        read request
//   word 1        not used
//   bytes 8 ...   optional text, length - 8 bytes, no terminating zero
void bidiProcStartRead(HostSession *session, int length) {
    TRACE("%s(%d) %s: len = %d\n", length);
    if (communicationFailed(session, __func__) ||
        lengthRefused(session, __func__, length, length >= 2 * kWordBytes) ||
        stateRefused(session, __func__, kCmdStartRead))
        return;

    int32_t request = word(session, 0);
    char *text = nullptr;
    if (length > 2 * kWordBytes) {
        int textLength = length - 2 * kWordBytes;
        text = static_cast<char *>(malloc(textLength + 1));
        if (text == nullptr) {
            TRACE("%s(%d) %s: not enough core: len = %d.\n", length);
            sendResult(session, -1);
            return;
        }
        // The buffer holds host-order words: turn them back into the bytes sent.
        uint32_t sent[kCmdBufferWords];
        for (int i = 0; i < kCmdBufferWords; i++) sent[i] = htonl(session->cmdBuffer[i]);
        memcpy(text, reinterpret_cast<const char *>(sent) + size_t{2} * kWordBytes, textLength);
        text[textLength] = '\0';
    }

    session->savedState = session->state;
    session->state = kStateReading;
    int result = bidiLibStartRead(session->handle, request, text);
    if (result != 0) TRACE("%s(%d) %s: result = %d\n", result);
    int written = 0;
    if (signalCatchedFlag == 0) {
        written = sendResult(session, result);
        if (result == 0) written = fullWrite(session->dataOutFd, &kStartReadMarker, 1);
    }
    TRACE("%s(%d) %s: result = %d, length = %d\n", result, written);
    free(text);
}

void bidiProcRead(HostSession *session, int length) {
    TRACE("%s(%d) %s: len = %d\n", length);
    if (communicationFailed(session, __func__) ||
        lengthRefused(session, __func__, length, length == kWordBytes) ||
        stateRefused(session, __func__, kCmdRead))
        return;

    int32_t size = word(session, 0);
    unsigned char *buffer = allocateData(size);
    if (buffer == nullptr) {
        TRACE("%s(%d) %s: not enough core.\n");
        sendResult(session, -1);
        return;
    }
    int count = bidiLibRead(session->handle, buffer, size);
    if (signalCatchedFlag == 0) {
        sendResult(session, count);
        // All of it, even if the pipe takes it in pieces.
        if (count > 0) fullWrite(session->dataOutFd, buffer, count);
    }
    free(buffer);
}

void bidiProcWrite(HostSession *session, int length) {
    TRACE("%s(%d) %s: len = %d\n", length);
    if (communicationFailed(session, __func__)) return;
    writeCount++;
    if (lengthRefused(session, __func__, length, length == kWordBytes) ||
        stateRefused(session, __func__, kCmdWrite))
        return;

    int32_t wanted = word(session, 0);
    int32_t granted = 0;
    unsigned char *buffer = nullptr;
    int32_t request[2] = {kWriteRequestWords[0], kWriteRequestWords[1]};
    if (CanDataWriteRequest(session->handle, request) != 0) {
        buffer = allocateData(wanted);
        if (buffer != nullptr) granted = wanted;
    }
    if (signalCatchedFlag != 0) {
        free(buffer);
        return;
    }
    sendResult(session, granted);
    if (granted == 0) {
        TRACE("%s(%d) %s: Can't write, wc = %d.\n", writeCount);
        free(buffer);
        return;
    }
    TRACE("%s(%d) %s: Can write, wc = %d.\n", writeCount);
    if (signalCatchedFlag != 0) {
        free(buffer);
        return;
    }
    // One read: the client sends at most what was granted, maybe less.
    ssize_t count = read(session->dataInFd, buffer, granted);
    if (signalCatchedFlag != 0) {
        free(buffer);
        return;
    }
    if (count < 0) {
        free(buffer);
        sleepUntilSignal();
        return;
    }
    bidiLibWrite(session->handle, buffer, static_cast<int32_t>(count));
}

// Ctrl payload: word 0 control code, word 1 number of data bytes; the data
// follow at once on the data-in descriptor.
void bidiProcCtrl(HostSession *session, int length) {
    TRACE("%s(%d) %s\n");
    if (communicationFailed(session, __func__) ||
        lengthRefused(session, __func__, length, length == 2 * kWordBytes))
        return;

    int32_t code = word(session, 0);
    int32_t size = word(session, 1);
    unsigned char *buffer = allocateData(size);
    if (buffer == nullptr) {
        sendResult(session, -1);
        return;
    }
    ssize_t count = read(session->dataInFd, buffer, size);
    if (count < 0) {
        sendResult(session, -1);
        free(buffer);
        return;
    }
    int result = bidiLibCtrl(session->handle, code, buffer, static_cast<int32_t>(count));
    free(buffer);
    sendResult(session, result);
}
