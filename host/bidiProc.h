// bidihost: start-up, options, signals, the command loop and the command
// handlers that drive the model bidi library (host/bidiLib.h).
#pragma once

#include <sys/time.h>
#include <cstdint>

#include "host/bidiConstants.h"

// The host's one session record, zeroed at start and owned by the entry
// point for the whole run.
struct HostSession {
    int32_t dataInFd;                           // --data-write-fd: raw data of Write and Ctrl
    int32_t dataOutFd;                          // --data-read-fd: start-of-read marker and Read data
    int32_t cmdFd;                              // --cmd-write-fd: command frames
    int32_t replyFd;                            // --cmd-read-fd: reply frames
    int32_t outputFd;                           // --output-fd: printer output, passed to bidiLibNew
    int32_t inputFd;                            // --input-fd: printer input, passed to bidiLibNew
    char *uri;                                  // --printer-uri: own copy (malloc), may be null
    uint32_t cmdBuffer[bidi::kCmdBufferWords];  // payload words in host order
    void *handle;                               // library handle from bidiLibNew, may be null
    int32_t state;                              // bidi::kStateIdle ... bidi::kStateInJob
    int32_t savedState;                         // state to return to when a read or write ends
};

// The program: parses the options into a zeroed session and runs the command
// loop. Returns 1 when the options are refused; does not return otherwise.
int bidiHostRun(int argc, char **argv);

// Option parsing. Returns 1 when the options are accepted, 0 when refused.
int argCheck(int argc, char **argv, HostSession *session);
// Position of the first character of text that occurs in set; -1 when there
// is none or text is empty.
int findDelimiter(const char *text, const char *set);
// Option handlers: store the value (descriptors converted as strtol base 10
// does, without error) and return 1. setUri returns 0 when the copy cannot be
// allocated.
int setDataWriteFd(HostSession *session, const char *value);
int setDataReadFd(HostSession *session, const char *value);
int setCmdWriteFd(HostSession *session, const char *value);
int setCmdReadFd(HostSession *session, const char *value);
int setOutputFd(HostSession *session, const char *value);
int setInputFd(HostSession *session, const char *value);
int setUri(HostSession *session, const char *value);

// Installs SignalHandler for SIGTERM, SIGPIPE and SIGHUP. Returns 1, or 0 at
// the first failure (the rest stay uninstalled).
int SetSignal();
// Records the signal in signalCatchedFlag; SIGHUP returns, anything else ends
// the process with status 1.
void SignalHandler(int signalId);
// Clears signalCatchedFlag when it holds SIGHUP. Returns 1.
int SignalCheck(HostSession *session);
// select() with no descriptors: sleeps for limit (null: until a caught
// signal). Returns select's result.
int selectSleep(const struct timeval *limit);

// The command loop; never returns. Ends the process with status 1 when the
// command descriptor is closed or unusable.
[[noreturn]] void parseBidiCmd(HostSession *session);

// Reply frames on the reply descriptor. Both return cmdWrite's result.
int sendResult(HostSession *session, int32_t result);
int sendError(HostSession *session);
// Whether the session state lets the command with this id run.
bool commandAllowed(const HostSession *session, uint32_t id);

// Command handlers: (session, payload length in bytes), payload in the
// session's command buffer. Each answers its client itself.
void bidiProcNew(HostSession *session, int length);
void bidiProcDestroy(HostSession *session, int length);
void bidiProcGetCap(HostSession *session, int length);
void bidiProcStartJob(HostSession *session, int length);
void bidiProcEndJob(HostSession *session, int length);
void bidiProcCancelJob(HostSession *session, int length);
void bidiProcStartRead(HostSession *session, int length);
void bidiProcEndRead(HostSession *session, int length);
void bidiProcRead(HostSession *session, int length);
void bidiProcStartWrite(HostSession *session, int length);
void bidiProcEndWrite(HostSession *session, int length);
void bidiProcWrite(HostSession *session, int length);
void bidiProcCtrl(HostSession *session, int length);
