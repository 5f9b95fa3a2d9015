/*
 * Answers every model bidi library call from a test script named by an environment variable, and
 * appends a line per call to a log named by another. Each call first logs, then calls enter. enter
 * re-parses the whole script into a fresh Script through loadScript and applies that call's Slow
 * delay and Block wait. Most calls then return their scripted result. Only readPosition outlives a
 * call, so Read answers are consumed in file order even when the file is rewritten. The handle is
 * the address of handleObject.
 */
#include "outside/modelbidi/modelScript.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "host/bidiLib.h"

volatile sig_atomic_t signalCatchedFlag = 0;

namespace {

enum Call {
    kNew,
    kGetCap,
    kStartJob,
    kEndJob,
    kCancelJob,
    kStartRead,
    kEndRead,
    kStartWrite,
    kEndWrite,
    kCtrl,
    kCanDataWriteRequest,
    kIsPrinterCommunicationError,
    kRead,  // from here on: blockable only, no scripted result
    kWrite,
    kDestroy,
    kCallCount
};

struct CallRow {
    const char *name;
    int defaultResult;
};

// Rows follow the Call order. findCall matches script names against them, and loadScript seeds
// results only from the first kScriptedCalls defaultResult values.
constexpr CallRow kCalls[kCallCount] = {
    {"New", 1},
    {"GetCap", 0},
    {"StartJob", 0},
    {"EndJob", 0},
    {"CancelJob", 0},
    {"StartRead", 0},
    {"EndRead", 0},
    {"StartWrite", 0},
    {"EndWrite", 0},
    {"Ctrl", 0},
    {"CanDataWriteRequest", 1},
    {"IsPrinterCommunicationError", 0},
    {"Read", 0},
    {"Write", 0},
    {"Destroy", 0},
};
// kRead is 12, so results has one slot for each call from New through IsPrinterCommunicationError.
constexpr int kScriptedCalls = kRead;

struct ReadAnswer {
    bool bare;         // a ReadResult line
    int result;        // for a bare result
    std::string text;  // for a Read line, decoded
};

// Built anew on every call. results is indexed by Call below kScriptedCalls, while blocked and
// slowMs cover all calls, Read, Write and Destroy included.
struct Script {
    int results[kScriptedCalls];
    bool blocked[kCallCount];
    int slowMs[kCallCount];
    std::vector<ReadAnswer> reads;
};

// The handle is an address that stays valid for the whole process, so a
// second New needs no allocation.
int handleObject;
// Position in the Read queue; kept across re-reads of the script.
size_t readPosition = 0;

// The text is copied into a std::string because strtol needs a terminator. strtol stops at the
// first non-digit, so "12 x" gives 12, empty text gives 0, "-0x10" gives -16, and an upper-case
// "0X" prefix parses as 0.
int parseInt(std::string_view text) {
    std::string digits(text);
    const char *start = digits.c_str();
    bool negative = *start == '-';
    const char *body = negative ? start + 1 : start;
    long value = strncmp(body, "0x", 2) == 0 ? strtol(body + 2, nullptr, 16) : strtol(body, nullptr, 10);
    return static_cast<int>(negative ? -value : value);
}

// Exact, case-sensitive match; an unknown name gives -1 and the script line is ignored.
int findCall(std::string_view name) {
    for (int i = 0; i < kCallCount; i++)
        if (name == kCalls[i].name) return i;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes are decoded from left to right, and a lone trailing backslash is kept as it is. An \x
// without two valid hex digits falls to the last branch, so "\xZ1" becomes "xZ1".
std::string decodeEscapes(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        if (e == 'n') {
            out += '\n';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'x' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += e;  // "\\" and anything unknown: the character itself
        }
    }
    return out;
}

// Without the variable or a readable file, the defaults stand, with no Block, Slow or Read lines.
// The key is everything before the first space, and the value is the rest. Unknown keys are
// ignored, and later lines overwrite earlier ones.
Script loadScript() {
    Script script;
    for (int i = 0; i < kScriptedCalls; i++) script.results[i] = kCalls[i].defaultResult;
    for (bool &b : script.blocked) b = false;
    for (int &ms : script.slowMs) ms = 0;
    const char *path = getenv(kModelScriptEnv);
    FILE *file = path != nullptr ? fopen(path, "re") : nullptr;
    if (file == nullptr) return script;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        std::string_view text(line, length);
        // Only "\n" is stripped, so a "\r" before it stays in a Read text.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (text.empty() || text[0] == '#') continue;
        size_t space = text.find(' ');
        std::string_view key = text.substr(0, space);
        std::string_view value = space == std::string_view::npos ? "" : text.substr(space + 1);
        if (key == "Read") {
            script.reads.push_back({false, 0, decodeEscapes(value)});
        } else if (key == "ReadResult") {
            script.reads.push_back({true, parseInt(value), ""});
        } else if (key == "Block") {
            int call = findCall(value);
            if (call >= 0) script.blocked[call] = true;
        } else if (key == "Slow") {
            size_t gap = value.find(' ');
            int call = findCall(value.substr(0, gap));
            // A Slow line without a millisecond value is ignored.
            if (call >= 0 && gap != std::string_view::npos)
                script.slowMs[call] = parseInt(value.substr(gap + 1));
        } else {
            int call = findCall(key);
            // A result line for Read, Write or Destroy fails the range check and is dropped.
            if (call >= 0 && call < kScriptedCalls) script.results[call] = parseInt(value);
        }
    }
    free(line);
    fclose(file);
    return script;
}

// Slow runs before Block. A blocked call then looks at signalCatchedFlag every 2 ms, and this file
// never clears that flag, so once it is set, later blocked calls pass at once.
void waitIfBlocked(const Script &script, Call call) {
    const struct timespec step = {0, kModelBlockPollNsec};
    if (script.slowMs[call] > 0) {
        // The whole time, whatever signals come meanwhile.
        struct timespec left = {script.slowMs[call] / 1000, (script.slowMs[call] % 1000) * 1000000L};
        // nanosleep stores the time still left when a signal interrupts it, so the loop sleeps the
        // full delay; 1500 ms becomes one second plus 500000000 ns.
        while (nanosleep(&left, &left) != 0) {
        }
    }
    if (!script.blocked[call]) return;
    while (signalCatchedFlag == 0) nanosleep(&step, nullptr);
}

// Reads the script and applies a Block line for the call; returns the script.
Script enter(Call call) {
    Script script = loadScript();
    waitIfBlocked(script, call);
    return script;
}

// A null pointer logs as "-". Bytes of 0x80 and above pass unchanged, and other control bytes
// become \xHH; byte 1 becomes "\x01".
std::string escapeText(const char *text) {
    if (text == nullptr) return "-";
    std::string out;
    for (const char *c = text; *c != '\0'; c++) {
        unsigned char b = static_cast<unsigned char>(*c);
        char hex[5];
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7f) {
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// Two lower-case digits per byte; the bytes 0x1f and 0xa0 give "1fa0", and a count of zero or less
// gives "-".
std::string hexBytes(const unsigned char *bytes, int32_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (count <= 0) return "-";
    std::string out;
    out.reserve(2 * static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

void logCall(const std::string &line) {
    const char *path = getenv(kModelLogEnv);
    if (path == nullptr) return;
    // The file is opened, appended to and closed on each call, so each line goes out in one write;
    // if the open fails, the line is silently dropped.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;  // the log is best effort; the test sees what is missing
    close(fd);
}

// Logging before enter puts a blocked call's line into the log while the call still waits.
int simpleCall(Call call, const std::string &logLine) {
    logCall(logLine);
    return enter(call).results[call];
}

}  // namespace

extern "C" {

void *bidiLibNew(int inputFd, int outputFd, const char *uri) {
    logCall("New " + std::to_string(inputFd) + " " + std::to_string(outputFd) + " " + escapeText(uri));
    return enter(kNew).results[kNew] != 0 ? &handleObject : nullptr;
}

void bidiLibDestroy(void *) {
    logCall("Destroy");
    enter(kDestroy);
}

// This call writes no log line.
int IsPrinterCommunicationError(void *) {
    return enter(kIsPrinterCommunicationError).results[kIsPrinterCommunicationError];
}

int bidiLibGetCap(void *, int32_t query) { return simpleCall(kGetCap, "GetCap " + std::to_string(query)); }

int bidiLibStartJob(void *, int32_t jobId) {
    return simpleCall(kStartJob, "StartJob " + std::to_string(jobId));
}

int bidiLibEndJob(void *) { return simpleCall(kEndJob, "EndJob"); }

int bidiLibCancelJob(void *, int32_t jobId) {
    return simpleCall(kCancelJob, "CancelJob " + std::to_string(jobId));
}

int bidiLibStartRead(void *, int32_t request, const char *text) {
    return simpleCall(kStartRead, "StartRead " + std::to_string(request) + " " + escapeText(text));
}

int bidiLibRead(void *, unsigned char *buffer, int32_t size) {
    logCall("Read " + std::to_string(size));
    Script script = enter(kRead);
    // Once the queue is used up, the call answers 0 and the buffer is left untouched.
    if (readPosition >= script.reads.size()) return 0;
    const ReadAnswer &answer = script.reads[readPosition++];
    if (answer.bare) {
        // A positive bare result still must not hand on unset bytes.
        int count = answer.result < size ? answer.result : size;
        if (count > 0) memset(buffer, 0, count);
        return count;
    }
    // The text is cut to the size asked for, and a negative size copies nothing and answers 0.
    size_t count = answer.text.size();
    if (size < 0)
        count = 0;
    else if (count > static_cast<size_t>(size))
        count = static_cast<size_t>(size);
    // Status bytes, not a string: no terminator belongs in the buffer.
    memcpy(buffer, answer.text.data(), count);  // NOLINT(bugprone-not-null-terminated-result)
    return static_cast<int>(count);
}

int bidiLibEndRead(void *) { return simpleCall(kEndRead, "EndRead"); }

int bidiLibStartWrite(void *) { return simpleCall(kStartWrite, "StartWrite"); }

int CanDataWriteRequest(void *, int32_t *request) {
    // The record must hold at least two words, and both are read before they are overwritten.
    std::string line = "CanDataWriteRequest " + std::to_string(request[0]) + " " + std::to_string(request[1]);
    // The record is the library's to use: leave it changed, as a model
    // library may, so a host that reuses it shows in the next line.
    request[0] = -1;
    request[1] = -1;
    return simpleCall(kCanDataWriteRequest, line);
}

int bidiLibWrite(void *, unsigned char *buffer, int32_t count) {
    logCall("Write " + std::to_string(count) + " " + hexBytes(buffer, count));
    // The buffer is freed before enter, so a blocked Write has already freed it. The count comes
    // back whatever the script says.
    free(buffer);
    enter(kWrite);
    return count;
}

int bidiLibEndWrite(void *) { return simpleCall(kEndWrite, "EndWrite"); }

int bidiLibCtrl(void *, int32_t code, const unsigned char *buffer, int32_t count) {
    return simpleCall(
        kCtrl, "Ctrl " + std::to_string(code) + " " + std::to_string(count) + " " + hexBytes(buffer, count));
}

}  // extern "C"
