// The model bidi library of the command-loop target (interface:
// host/bidiLib.h), answering from the fuzz input.
#include "fuzz/host/fuzzModel.h"

#include <cstdlib>
#include <cstring>

#include "host/bidiLib.h"

volatile sig_atomic_t signalCatchedFlag = 0;

namespace {

const uint8_t *answers = nullptr;
size_t answersLeft = 0;
int handleTag;

uint8_t takeByte() {
    if (answersLeft == 0) return 0;
    answersLeft--;
    return *answers++;
}

// Small results are the interesting ones; a marked byte asks for a full word.
int32_t takeResult() {
    uint8_t first = takeByte();
    if (first != 0x7F) return static_cast<int8_t>(first);
    uint32_t word = 0;
    for (int i = 0; i < 4; i++) word = word << 8 | takeByte();
    return static_cast<int32_t>(word);
}

}  // namespace

void fuzzModelAnswers(const uint8_t *data, size_t size) {
    answers = data;
    answersLeft = size;
}

extern "C" {

void *bidiLibNew(int, int, const char *) { return takeByte() == 0xFF ? nullptr : &handleTag; }

void bidiLibDestroy(void *) {}

int IsPrinterCommunicationError(void *) { return takeByte() == 0xFE; }

int bidiLibGetCap(void *, int32_t) { return takeResult(); }
int bidiLibStartJob(void *, int32_t) { return takeResult(); }
int bidiLibEndJob(void *) { return takeResult(); }
int bidiLibCancelJob(void *, int32_t) { return takeResult(); }
int bidiLibEndRead(void *) { return takeResult(); }
int bidiLibStartWrite(void *) { return takeResult(); }
int bidiLibEndWrite(void *) { return takeResult(); }

int bidiLibStartRead(void *, int32_t, const char *text) {
    if (text != nullptr) (void)strlen(text);  // the host promises a terminated text
    return takeResult();
}

// At most size bytes, as the library promises; the rest of the result range
// (0 and negatives) is left to the input.
int bidiLibRead(void *, unsigned char *buffer, int32_t size) {
    int32_t result = takeResult();
    if (result > size) result = size;
    if (result > 0) memset(buffer, 'r', static_cast<size_t>(result));
    return result;
}

int CanDataWriteRequest(void *, int32_t *request) {
    request[0] = -1;
    request[1] = -1;
    return takeByte() != 0;
}

int bidiLibWrite(void *, unsigned char *buffer, int32_t count) {
    if (count > 0) (void)buffer[count - 1];
    free(buffer);
    return 0;
}

int bidiLibCtrl(void *, int32_t, const unsigned char *buffer, int32_t count) {
    if (count > 0) (void)buffer[count - 1];
    return takeResult();
}

}  // extern "C"
