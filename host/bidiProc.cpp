/*
 * Runs the host. bidiHostRun parses the command-line options into one static HostSession and hands
 * it to parseBidiCmd. parseBidiCmd waits on the command descriptor, reads one frame at a time into
 * the session's command buffer and dispatches it by id through the kCommands table. Each handler
 * answers on the reply descriptor itself: New, Destroy and GetCap live here, and commandAllowed
 * with the per-command state masks serves the handlers that check the session state. The handle
 * stays null until New succeeds, and New installs the signal handlers that record signals in
 * signalCatchedFlag for the library and the handlers.
 */
#include "host/bidiProc.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/bidiCommon.h"
#include "host/bidiLib.h"

using namespace bidi;

namespace {

// Diagnostics hook of this module; the delivered build writes nothing.
__attribute__((format(printf, 1, 2))) void bidiProcTrace(const char *, ...) {}

// The hook receives __FILE__, __LINE__ and __func__ ahead of the caller's arguments, matching the
// "%s(%d) %s" prefix every format starts with.
#define TRACE(format, ...) bidiProcTrace(format, __FILE__, __LINE__, __func__, ##__VA_ARGS__)

// A descriptor value as strtol reads it: no digits give 0, no error.
int storeFd(int32_t *field, const char *value) {
    *field = static_cast<int32_t>(strtol(value, nullptr, 10));
    // The option is marked found whatever the text held: "12abc" stores 12.
    return 1;
}

// Maps an option name to the handler that stores its value; a handler returning 0 makes argCheck
// refuse the whole command line.
struct OptionRow {
    const char *name;
    int (*handler)(HostSession *, const char *);
};

// Walked in this order; the row number is the option's found flag index.
constexpr OptionRow kOptions[] = {
    {"--data-write-fd", setDataWriteFd}, {"--data-read-fd", setDataReadFd}, {"--cmd-write-fd", setCmdWriteFd},
    {"--cmd-read-fd", setCmdReadFd},     {"--output-fd", setOutputFd},      {"--input-fd", setInputFd},
    {"--printer-uri", setUri},
};
constexpr int kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Bits are idle 1, reading 2, writing 4 and in job 8, so kAnyState is 15.
constexpr unsigned stateBit(int32_t state) { return 1u << state; }
constexpr unsigned kAnyState =
    stateBit(kStateIdle) | stateBit(kStateReading) | stateBit(kStateWriting) | stateBit(kStateInJob);

struct CommandRow {
    uint32_t id;
    void (*handler)(HostSession *, int);
    unsigned allowedStates;  // a command outside these is refused
};

// Commands, their handlers and the states each may run in.
constexpr CommandRow kCommands[] = {
    {kCmdNew, bidiProcNew, kAnyState},
    {kCmdDestroy, bidiProcDestroy, kAnyState},
    {kCmdGetCap, bidiProcGetCap, kAnyState},
    {kCmdStartJob, bidiProcStartJob,
     stateBit(kStateIdle) | stateBit(kStateReading) | stateBit(kStateWriting)},
    {kCmdEndJob, bidiProcEndJob, stateBit(kStateInJob)},
    {kCmdCancelJob, bidiProcCancelJob, kAnyState},
    {kCmdStartRead, bidiProcStartRead, stateBit(kStateIdle) | stateBit(kStateInJob)},
    {kCmdEndRead, bidiProcEndRead, stateBit(kStateReading)},
    {kCmdRead, bidiProcRead, stateBit(kStateReading)},
    {kCmdStartWrite, bidiProcStartWrite, stateBit(kStateIdle) | stateBit(kStateInJob)},
    {kCmdEndWrite, bidiProcEndWrite, stateBit(kStateWriting)},
    {kCmdWrite, bidiProcWrite, stateBit(kStateWriting)},
    {kCmdCtrl, bidiProcCtrl, kAnyState},
};

// Linear search in table order; null for an unknown id, which the loop answers with an error reply
// and commandAllowed treats as refused.
const CommandRow *findCommand(uint32_t id) {
    for (const CommandRow &row : kCommands)
        if (row.id == id) return &row;
    return nullptr;
}

// After a failed New no command is executed any more: wait for a signal.
[[noreturn]] void waitForSignalAndExit() {
    // With no descriptors and no timeout, select returns only when a signal interrupts it; a
    // SIGHUP handled by SignalHandler comes back here and reaches exit(1), while SIGTERM and
    // SIGPIPE end the process inside the handler.
    selectSleep(nullptr);
    exit(1);
}

}  // namespace

// Returns 1 only when argCheck refuses; otherwise parseBidiCmd never comes back.
int bidiHostRun(int argc, char **argv) {
    // Static, so the record and what it holds stay reachable until exit.
    static HostSession session;

    TRACE("%s(%d) %s\n");
    // Zeroing leaves uri null for setUri's free and the refusal path, and starts state at
    // kStateIdle (0).
    memset(&session, 0, sizeof session);
    if (!argCheck(argc, argv, &session)) {
        // setUri may already have stored a copy before a later option was refused.
        free(session.uri);
        session.uri = nullptr;
        return 1;
    }
    parseBidiCmd(&session);
}

int findDelimiter(const char *text, const char *set) {
    size_t at = strcspn(text, set);
    // Example with " =": "--input-fd=3" gives 10; "--input-fd" gives -1, and argCheck then takes
    // the next argument as the value.
    return text[at] == '\0' ? -1 : static_cast<int>(at);
}

int setDataWriteFd(HostSession *session, const char *value) { return storeFd(&session->dataInFd, value); }

int setDataReadFd(HostSession *session, const char *value) { return storeFd(&session->dataOutFd, value); }

int setCmdWriteFd(HostSession *session, const char *value) { return storeFd(&session->cmdFd, value); }

int setCmdReadFd(HostSession *session, const char *value) { return storeFd(&session->replyFd, value); }

int setOutputFd(HostSession *session, const char *value) { return storeFd(&session->outputFd, value); }

int setInputFd(HostSession *session, const char *value) { return storeFd(&session->inputFd, value); }

int setUri(HostSession *session, const char *value) {
    size_t size = strlen(value) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) {
        TRACE("%s(%d) %s: not enough core for \"%s\"\n", value);
        return 0;
    }
    memcpy(copy, value, size);
    free(session->uri);  // given twice: the last value wins
    session->uri = copy;
    return 1;
}

// Accepted forms of one option: "--name=V", "--name V" (one argument), and
// "--name" followed by V; separators may repeat ("--name==V", "--name= V").
int argCheck(int argc, char **argv, HostSession *session) {
    int found[kOptionCount] = {};

    TRACE("%s(%d) %s\n");
    int i = 1;
    while (i < argc) {
        const char *arg = argv[i];
        int p = findDelimiter(arg, kOptionSeparators);
        size_t nameLength;
        const char *value;
        // No separator: the whole argument is the name and the next argument the value, as in
        // "--input-fd" "3"; a name given as the last argument is refused.
        if (p < 0) {
            if (i + 1 >= argc) {
                TRACE("%s(%d) %s: too few argment: \"%s\"\n", arg);
                return 0;
            }
            nameLength = strlen(arg);
            value = argv[i + 1];
            i += 2;
        } else {
            // "--input-fd=3" gives nameLength 10 and value "=3", which the strspn step below turns
            // into "3".
            nameLength = static_cast<size_t>(p);
            value = arg + p;
            i += 1;
        }
        if (nameLength > static_cast<size_t>(kOptionNameMax)) {
            TRACE("%s(%d) %s: too long: \"%s\"\n", arg);
            return 0;
        }
        int row = 0;
        // Both length and characters must match, so "--input-f" and "--input-fdx" match no row.
        while (row < kOptionCount && (strlen(kOptions[row].name) != nameLength ||
                                      strncmp(kOptions[row].name, arg, nameLength) != 0))
            row++;
        if (row == kOptionCount) {
            TRACE("%s(%d) %s: illegal option: \"%s\"\n", arg);
            return 0;
        }
        value += strspn(value, kOptionSeparators);
        if (!kOptions[row].handler(session, value)) return 0;
        // A repeated option sets the same flag and counts once.
        found[row] = 1;
    }

    int count = 0;
    for (int row = 0; row < kOptionCount; row++) {
        if (found[row]) {
            TRACE("%s(%d) %s: %d: %s\n", row, kOptions[row].name);
            count++;
        }
    }
    // Counts distinct rows seen, so any six of the seven rows satisfy it.
    if (count >= kOptionsRequired) return 1;
    TRACE("%s(%d) %s: too few options\n");
    return 0;
}

int SetSignal() {
    for (int signalId : {SIGTERM, SIGPIPE, SIGHUP}) {
        // glibc's signal() keeps the handler installed and restarts pipe I/O.
        if (signal(signalId, SignalHandler) == SIG_ERR) {
            TRACE("%s(%d) %s: %d, %s\n", errno, strerror(errno));
            return 0;
        }
    }
    return 1;
}

void SignalHandler(int signalId) {
    TRACE("%s(%d) %s: signalId = %3d, %08X\n", signalId, static_cast<unsigned>(signalId));
    // Stored before the decision, so after a SIGHUP the handlers and the library see it and
    // withhold their replies.
    signalCatchedFlag = signalId;
    if (signalId == SIGHUP) {
        bidiProcTrace("\t continue\n");
        return;
    }
    if (signalId == SIGPIPE || signalId == SIGTERM)
        bidiProcTrace("\t interrupted, exit\n");
    else
        bidiProcTrace("\t unknown interrupted, exit\n");
    // Only async-signal-safe calls here.
    _exit(1);
}

int SignalCheck(HostSession *) {
    if (signalCatchedFlag != 0) {
        TRACE("%s(%d) %s\n");
        // Clearing SIGHUP after each command lets the next command's reply go out; any other value
        // is kept.
        if (signalCatchedFlag == SIGHUP) signalCatchedFlag = 0;
    }
    return 1;
}

int selectSleep(const struct timeval *limit) {
    // No timeout: select blocks until a signal interrupts it, then returns -1.
    if (limit == nullptr) return select(0, nullptr, nullptr, nullptr, nullptr);
    struct timeval left = *limit;  // select() may change it
    return select(0, nullptr, nullptr, nullptr, &left);
}

int sendResult(HostSession *session, int32_t result) {
    // The result travels as its bit pattern: -1 is sent as the word 0xFFFFFFFF.
    uint32_t word = static_cast<uint32_t>(result);
    return cmdWrite(session->replyFd, kReplyResult, 1, &word);
}

int sendError(HostSession *session) { return cmdWrite(session->replyFd, kReplyError, 0, nullptr); }

bool commandAllowed(const HostSession *session, uint32_t id) {
    const CommandRow *row = findCommand(id);
    // The range check keeps the shift within 0 to 3. Example: while reading (bit 2), Read's mask 2
    // allows the command and StartWrite's mask 9 refuses it.
    return row != nullptr && session->state >= kStateIdle && session->state <= kStateInJob &&
           (row->allowedStates & stateBit(session->state)) != 0;
}

void parseBidiCmd(HostSession *session) {
    TRACE("%s(%d) %s\n");
    // Starts with no pending signal, so the first replies are not withheld.
    signalCatchedFlag = 0;
    for (;;) {
        // poll() rather than select(): any descriptor number works, and an
        // unusable descriptor is reported instead of failing every time.
        struct pollfd wait = {session->cmdFd, POLLIN, 0};
        if (poll(&wait, 1, -1) < 0) {
            TRACE("%s(%d) %s: select() error.\n");
            // A poll interrupted by a signal is retried; any other failure ends the process.
            if (errno == EINTR) continue;
            exit(1);
        }
        if (wait.revents & POLLNVAL) {
            TRACE("%s(%d) %s: select() error.\n");
            exit(1);
        }

        uint32_t id = 0;
        bool closed = false;
        int length = cmdRead(session->cmdFd, &id, session->cmdBuffer, kCmdBufferBytes, &closed);
        if (closed) {
            // The client has gone: no further frame can arrive, and a frame
            // cut short is not executed.
            TRACE("%s(%d) %s: command channel closed, cmdID = %08X, len = %d.\n", id, length);
            exit(1);
        }
        // A frame refused by cmdRead, too long or with a negative length field, gets no reply and
        // is not dispatched.
        if (length < 0) {
            TRACE("%s(%d) %s: cmdRead fail cmdID = %08X, len = %d.\n", id, length);
            continue;
        }

        const CommandRow *row = findCommand(id);
        if (row != nullptr) {
            // The handler checks length (and, in the job module, state) and answers itself; the
            // loop sends nothing more.
            row->handler(session, length);
        } else {
            TRACE("%s(%d) %s\n");
            sendError(session);
        }
        SignalCheck(session);
    }
}

void bidiProcNew(HostSession *session, int length) {
    TRACE("%s(%d) %s\n");
    // New takes exactly one word, the protocol version; any other length gets an error reply and
    // no command runs afterwards.
    if (length != kWordBytes) {
        TRACE("%s(%d) %s: illegal length %d.\n", length);
        sendError(session);
        waitForSignalAndExit();
    }
    int32_t version = static_cast<int32_t>(session->cmdBuffer[0]);
    // Example: 0x00010000 is accepted, 0x00010001 is answered with -1.
    if (version > kProtocolVersion) {
        TRACE("%s(%d) %s: requested vesion is new %d.\n", version);
    } else if (SetSignal()) {
        void *handle = bidiLibNew(session->inputFd, session->outputFd, session->uri);
        if (handle == nullptr) {
            TRACE("%s(%d) %s: error occur in bidiLibNew().\n");
        } else {
            TRACE("%s(%d) %s: after bidiLibNew().\n");
            session->handle = handle;
            session->state = kStateIdle;
            session->savedState = kStateIdle;
            // A SIGHUP during bidiLibNew suppresses the success reply, and the host takes no
            // further command.
            if (signalCatchedFlag != 0) waitForSignalAndExit();
            sendResult(session, 0);
            return;
        }
    }
    // Refusals and failures reply -1 only while no signal is pending; either way no command runs
    // after this.
    if (signalCatchedFlag == 0) sendResult(session, -1);
    waitForSignalAndExit();
}

void bidiProcDestroy(HostSession *session, int length) {
    TRACE("%s(%d) %s: len = %d\n", length);
    // A non-zero length is only traced; Destroy runs anyway.
    if (length != 0) TRACE("%s(%d) %s: illegal length %d.\n", length);
    bidiLibDestroy(session->handle);
    session->handle = nullptr;
    // A result reply without result word.
    cmdWrite(session->replyFd, kReplyResult, 0, nullptr);
    TRACE("%s(%d) %s: process exit\n");
    // The only exit with status 0 in this file.
    exit(0);
}

void bidiProcGetCap(HostSession *session, int length) {
    TRACE("%s(%d) %s: len = %d\n", length);
    // The communication check comes first, so while the printer is unreachable even a GetCap with
    // a bad length gets -1 instead of an error reply.
    if (IsPrinterCommunicationError(session->handle)) {
        TRACE("%s(%d) %s: printer communication error.\n");
        sendResult(session, -1);
        return;
    }
    if (length != kWordBytes) {
        TRACE("%s(%d) %s: illegal length %d.\n", length);
        sendError(session);
        return;
    }
    sendResult(session, bidiLibGetCap(session->handle, static_cast<int32_t>(session->cmdBuffer[0])));
}
