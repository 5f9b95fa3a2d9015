// The model bidi library: the per-printer-model library that bidihost links
// and drives. bidihost is its only caller; each command handler calls the
// function named after its command. This is everything the host relies on.
//
// Two implementations live outside the host, in outside/modelbidi/:
// modelbidi_default (linked into the installed bidihost; it talks to a real
// printer over the two printer descriptors) and modelbidi_script (linked into
// the test host bidihost-script; every answer is scripted by the test).
#pragma once

#include <csignal>
#include <cstdint>

extern "C" {

// Number of the last signal the host caught, 0 when none is pending. The
// library defines it and the host stores into it from its signal handler, so
// the library sees every signal (a call may stop waiting once it is set).
extern volatile sig_atomic_t signalCatchedFlag;

// Opens a library session on the printer. uri may be null. Returns a handle
// for every later call, or null on failure.
void *bidiLibNew(int inputFd, int outputFd, const char *uri);
// Closes the session; the handle is invalid afterwards.
void bidiLibDestroy(void *handle);
// Non-zero once communication with the printer has failed.
int IsPrinterCommunicationError(void *handle);

// The remaining calls return a 32-bit result that the host hands on to its
// client unchanged (0 for success, negative for failure, unless noted).
int bidiLibGetCap(void *handle, int32_t query);
int bidiLibStartJob(void *handle, int32_t jobId);
// 0: the job has ended.
int bidiLibEndJob(void *handle);
int bidiLibCancelJob(void *handle, int32_t jobId);
// 0: the read has started. text may be null (no text given).
int bidiLibStartRead(void *handle, int32_t request, const char *text);
// Places at most size bytes of printer status at buffer's start and returns
// how many; 0 or negative: none.
int bidiLibRead(void *handle, unsigned char *buffer, int32_t size);
int bidiLibEndRead(void *handle);
int bidiLibStartWrite(void *handle);
// request points at two words holding 2 and 0, a fresh record for each call
// that the library may change (the host does not read it back). Non-zero: the
// printer can take data now; 0: not now.
int CanDataWriteRequest(void *handle, int32_t *request);
// Sends count bytes of print data. buffer was allocated with malloc() and
// passes to the library, which releases it with free(). The result is unused.
int bidiLibWrite(void *handle, unsigned char *buffer, int32_t count);
int bidiLibEndWrite(void *handle);
int bidiLibCtrl(void *handle, int32_t code, const unsigned char *buffer, int32_t count);

}  // extern "C"
