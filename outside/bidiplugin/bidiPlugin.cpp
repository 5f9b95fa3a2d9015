#include "outside/bidiplugin/bidiPlugin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/bidiConstants.h"
#include "outside/bidiplugin/pluginDir.h"

namespace {

// Environment variable that points the library at another plug-in directory.
constexpr const char *kPluginDirVariable = "DUPLINK_PLUGIN_DIR";
// Largest text a StartRead can carry after its two words.
constexpr int kStartReadTextMax = bidi::kCmdBufferBytes - 2 * bidi::kWordBytes;
// Reply frame: header and at most one result word.
constexpr int kReplyMax = bidi::kHeaderBytes + bidi::kWordBytes;
// Exit status of a child whose exec failed.
constexpr int kExecFailed = 127;
// How long a reply that a signal kept us from reading may still take before
// the plug-in counts as hung (it had its time already).
constexpr int kOwedReplyWaitMs = 2000;
constexpr int kNoTimeLimit = -1;
// How long the plug-in may take to answer a call that goes on through
// signals (StartJob, EndJob, CancelJob, StartRead, EndRead), and to hand
// over the data it announced; a plug-in slower than this counts as hung.
constexpr int kCallAnswerLimitMs = 5000;

// What a wait does when a signal interrupts it.
enum class OnSignal { kGiveUp, kGoOn };

// Outcome of one step of the channel.
constexpr int kStepDone = 0;
constexpr int kStepFailed = -1;
constexpr int kStepInterrupted = -2;

}  // namespace

struct BidiHandle {
    pid_t pid = -1;
    int cmdFd = -1;      // client writes command frames
    int replyFd = -1;    // client reads reply frames
    int dataInFd = -1;   // client end of data-in (handed over, unused here)
    int dataOutFd = -1;  // client end of data-out: markers and Read data
    int rearmFd = -1;    // write end of data-out, to turn it readable again

    // A reply that a signal kept us from reading: it is read (and dropped)
    // before the next command, so replies and commands stay in step.
    bool replyOwed = false;
    uint32_t owedCmd = 0;
    unsigned char frame[kReplyMax] = {};
    int frameGot = 0;

    // Bytes on data-out that nobody will take: start-of-read markers and the
    // rest of Read data cut short by a signal. They precede any new data.
    long dropBytes = 0;

    bool dead = false;  // the plug-in has gone or broke the protocol
};

namespace {

uint32_t getBe32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void putBe32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void closeFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Sends one command frame:
//   id (4 bytes, big-endian) | length (4 bytes, big-endian, payload bytes) |
//   payload (length bytes, no padding)
// A frame is at most 264 bytes, below the pipe's atomic write size, so a
// signal either stops it before any byte went or not at all.
int sendCommand(BidiHandle *h, uint32_t id, const unsigned char *payload, int length, OnSignal onSignal) {
    if (h->dead) return kStepFailed;
    unsigned char frame[bidi::kHeaderBytes + bidi::kCmdBufferBytes];
    putBe32(frame, id);
    putBe32(frame + 4, static_cast<uint32_t>(length));
    if (length > 0) memcpy(frame + bidi::kHeaderBytes, payload, length);
    int total = bidi::kHeaderBytes + length;
    int sent = 0;
    while (sent < total) {
        ssize_t n = write(h->cmdFd, frame + sent, total - sent);
        if (n > 0) {
            sent += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            if (sent == 0 && onSignal == OnSignal::kGiveUp) return kStepInterrupted;
        } else if (n < 0) {
            h->dead = true;
            return kStepFailed;
        }
    }
    h->replyOwed = true;
    h->owedCmd = id;
    h->frameGot = 0;
    return kStepDone;
}

// Reads the reply owed for the last command:
//   id (4 bytes, big-endian): 0x80000000 result, 0x80000001 refused |
//   length (4 bytes, big-endian, 0 or 4) | result (4 bytes, big-endian, signed)
// Returns 1 with *result set, 0 for a result reply without a word, -1 for a
// refusal or a plug-in that has gone, -2 when a signal stopped the wait (the
// bytes read so far are kept for the next attempt).
int readReply(BidiHandle *h, OnSignal onSignal, int32_t *result, int timeoutMs = kNoTimeLimit) {
    if (h->dead) return kStepFailed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int want = bidi::kHeaderBytes;
    for (;;) {
        if (h->frameGot >= bidi::kHeaderBytes) {
            int32_t length = static_cast<int32_t>(getBe32(h->frame + 4));
            if (length != 0 && length != bidi::kWordBytes) {
                h->dead = true;
                return kStepFailed;
            }
            want = bidi::kHeaderBytes + length;
        }
        if (h->frameGot >= want) break;
        if (timeoutMs != kNoTimeLimit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watch = {h->replyFd, POLLIN, 0};
            int ready = poll(&watch, 1, std::max<int>(0, static_cast<int>(left.count())));
            if (ready == 0) {
                h->dead = true;
                return kStepFailed;
            }
            if (ready < 0 && errno == EINTR && onSignal == OnSignal::kGiveUp) return kStepInterrupted;
            if (ready < 0) continue;
        }
        ssize_t n = read(h->replyFd, h->frame + h->frameGot, want - h->frameGot);
        if (n > 0) {
            h->frameGot += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            if (onSignal == OnSignal::kGiveUp) return kStepInterrupted;
        } else {
            h->dead = true;
            return kStepFailed;
        }
    }
    h->replyOwed = false;
    uint32_t id = getBe32(h->frame);
    if (id == bidi::kReplyError) return kStepFailed;
    if (id != bidi::kReplyResult) {
        h->dead = true;
        return kStepFailed;
    }
    if (want == bidi::kHeaderBytes) return 0;
    *result = static_cast<int32_t>(getBe32(h->frame + bidi::kHeaderBytes));
    // Data announced by this reply follow on data-out.
    if (h->owedCmd == bidi::kCmdStartRead && *result == 0) h->dropBytes += 1;
    return 1;
}

// Reads and drops a reply that a signal kept an earlier call from reading,
// and with it the data that reply announced.
int settle(BidiHandle *h, OnSignal onSignal) {
    if (!h->replyOwed) return kStepDone;
    int32_t result = 0;
    int rc = readReply(h, onSignal, &result, kOwedReplyWaitMs);
    if (rc == kStepInterrupted) return rc;
    if (rc == 1 && h->owedCmd == bidi::kCmdRead && result > 0) h->dropBytes += result;
    return h->dead ? kStepFailed : kStepDone;
}

// Waits until data-out has a byte. The plug-in's reply end is watched too:
// when the plug-in has gone, no announced byte will ever come.
int waitDataOut(BidiHandle *h, OnSignal onSignal) {
    // Calls that a signal cannot cut short are bounded here instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallAnswerLimitMs);
    for (;;) {
        pollfd fds[2] = {{h->dataOutFd, POLLIN, 0}, {h->replyFd, 0, 0}};
        int timeoutMs = kNoTimeLimit;
        if (onSignal == OnSignal::kGoOn) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            timeoutMs = std::max<int>(0, static_cast<int>(left.count()));
        }
        int n = poll(fds, 2, timeoutMs);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) {
            if (onSignal == OnSignal::kGiveUp) return kStepInterrupted;
            continue;
        }
        if (n < 0) break;
        if (fds[0].revents & POLLIN) return kStepDone;
        if (fds[0].revents || fds[1].revents) break;
    }
    h->dead = true;
    return kStepFailed;
}

// Reads count bytes of data-out into buffer (null: drop them). On a signal
// the bytes not yet read are left to dropBytes.
int readDataOut(BidiHandle *h, unsigned char *buffer, long count, OnSignal onSignal) {
    unsigned char scratch[512];
    while (count > 0) {
        int rc = waitDataOut(h, onSignal);
        if (rc != kStepDone) {
            if (rc == kStepInterrupted) h->dropBytes += count;
            return rc;
        }
        unsigned char *into = buffer != nullptr ? buffer : scratch;
        long room = buffer != nullptr ? count : std::min<long>(count, sizeof scratch);
        ssize_t n = read(h->dataOutFd, into, room);
        if (n > 0) {
            count -= n;
            if (buffer != nullptr) buffer += n;
        } else if (!(n < 0 && errno == EINTR)) {
            h->dead = true;
            return kStepFailed;
        }
    }
    return kStepDone;
}

int dropDataOut(BidiHandle *h, OnSignal onSignal) {
    long count = h->dropBytes;
    h->dropBytes = 0;
    return readDataOut(h, nullptr, count, onSignal);
}

// One round trip: settles the channel, sends the command, reads its reply.
// Returns 1 with *result, 0 without, -1 refused or failed, -2 interrupted.
int roundTrip(BidiHandle *h, uint32_t id, const unsigned char *payload, int length, OnSignal onSignal,
              int32_t *result) {
    if (h == nullptr) return kStepFailed;
    int rc = settle(h, onSignal);
    if (rc != kStepDone) return rc;
    rc = sendCommand(h, id, payload, length, onSignal);
    if (rc != kStepDone) return rc;
    // A call that signals do not cut short has a time limit of its own.
    return readReply(h, onSignal, result, onSignal == OnSignal::kGoOn ? kCallAnswerLimitMs : kNoTimeLimit);
}

// A command whose payload is one word and whose answer is the result word.
int wordCall(BidiHandle *h, uint32_t id, int32_t word, bool hasWord, OnSignal onSignal) {
    unsigned char payload[bidi::kWordBytes];
    putBe32(payload, static_cast<uint32_t>(word));
    int32_t result = -1;
    int rc = roundTrip(h, id, payload, hasWord ? bidi::kWordBytes : 0, onSignal, &result);
    return rc == 1 ? result : -1;
}

bool validPluginName(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char *p = name; *p != '\0'; p++) {
        bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (!alnum) return false;
    }
    return true;
}

std::string pluginPath(const char *name) {
    const char *dir = getenv(kPluginDirVariable);
    if (dir == nullptr || dir[0] != '/') dir = kPluginDirDefault;
    return std::string(dir) + "/" + name;
}

// Ends the child for good and collects it, so no zombie is left.
void killAndReap(BidiHandle *h) {
    if (h->pid <= 0) return;
    kill(h->pid, SIGKILL);
    while (waitpid(h->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    h->pid = -1;
}

void releaseHandle(BidiHandle *h) {
    closeFd(&h->cmdFd);
    closeFd(&h->replyFd);
    closeFd(&h->dataInFd);
    closeFd(&h->dataOutFd);
    closeFd(&h->rearmFd);
    delete h;
}

// Pipes, by the host's option names (named from the client's side):
//   --cmd-write-fd   command pipe, host reads     --cmd-read-fd   reply pipe, host writes
//   --data-write-fd  data-in pipe, host reads     --data-read-fd  data-out pipe, host writes
// Every end is close-on-exec; the child clears the flag on the ends it keeps.
int startChild(BidiHandle *h, const std::string &path, int outputFd, int inputFd, const char *uri) {
    int cmd[2], reply[2], dataIn[2], dataOut[2];
    int *pipes[] = {cmd, reply, dataIn, dataOut};
    int made = 0;
    for (; made < 4; made++) {
        if (pipe2(pipes[made], O_CLOEXEC) < 0) break;
    }
    if (made < 4) {
        for (int i = 0; i < made; i++) {
            close(pipes[i][0]);
            close(pipes[i][1]);
        }
        return -1;
    }
    std::string fdText[6] = {std::to_string(dataIn[0]), std::to_string(dataOut[1]), std::to_string(cmd[0]),
                             std::to_string(reply[1]),  std::to_string(outputFd),   std::to_string(inputFd)};
    const char *argv[] = {path.c_str(),
                          "--data-write-fd",
                          fdText[0].c_str(),
                          "--data-read-fd",
                          fdText[1].c_str(),
                          "--cmd-write-fd",
                          fdText[2].c_str(),
                          "--cmd-read-fd",
                          fdText[3].c_str(),
                          "--output-fd",
                          fdText[4].c_str(),
                          "--input-fd",
                          fdText[5].c_str(),
                          uri != nullptr ? "--printer-uri" : nullptr,
                          uri,
                          nullptr};
    const int keep[] = {dataIn[0], dataOut[1], cmd[0], reply[1], outputFd, inputFd};

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The plug-in never outlives its client, even one killed outright.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent) _exit(kExecFailed);
        for (int fd : keep) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(kExecFailed);
    }
    close(cmd[0]);
    close(reply[1]);
    close(dataIn[0]);
    if (pid < 0) {
        close(cmd[1]);
        close(reply[0]);
        close(dataIn[1]);
        close(dataOut[0]);
        close(dataOut[1]);
        return -1;
    }
    h->pid = pid;
    h->cmdFd = cmd[1];
    h->replyFd = reply[0];
    h->dataInFd = dataIn[1];
    h->dataOutFd = dataOut[0];
    h->rearmFd = dataOut[1];
    return 0;
}

}  // namespace

BidiHandle *bidiNew(const char *pluginName, int outputFd, int inputFd, const char *printerUri) {
    if (!validPluginName(pluginName)) return nullptr;
    BidiHandle *h = new BidiHandle();
    if (startChild(h, pluginPath(pluginName), outputFd, inputFd, printerUri) < 0) {
        releaseHandle(h);
        return nullptr;
    }
    if (wordCall(h, bidi::kCmdNew, bidi::kProtocolVersion, true, OnSignal::kGiveUp) != 0) {
        killAndReap(h);
        releaseHandle(h);
        return nullptr;
    }
    return h;
}

int bidiGetCap(BidiHandle *handle, int query) {
    return wordCall(handle, bidi::kCmdGetCap, query, true, OnSignal::kGiveUp);
}

int bidiGetReadFD(BidiHandle *handle) { return handle != nullptr ? handle->dataOutFd : -1; }

int bidiStartJob(BidiHandle *handle, int jobId) {
    return wordCall(handle, bidi::kCmdStartJob, jobId, true, OnSignal::kGoOn);
}

int bidiEndJob(BidiHandle *handle) { return wordCall(handle, bidi::kCmdEndJob, 0, false, OnSignal::kGoOn); }

int bidiCancelJob(BidiHandle *handle, int jobId) {
    return wordCall(handle, bidi::kCmdCancelJob, jobId, true, OnSignal::kGoOn);
}

// StartRead payload: kind (4 bytes, big-endian) | 0 (4 bytes) |
// language bytes in order, no terminator, no padding (cut to fit the frame).
int bidiStartRead(BidiHandle *handle, int kind, const char *language) {
    unsigned char payload[bidi::kCmdBufferBytes] = {};
    putBe32(payload, static_cast<uint32_t>(kind));
    int length = 2 * bidi::kWordBytes;
    if (language != nullptr) {
        size_t textLength = strnlen(language, kStartReadTextMax);
        memcpy(payload + length, language, textLength);
        length += static_cast<int>(textLength);
    }
    int32_t result = -1;
    int rc = roundTrip(handle, bidi::kCmdStartRead, payload, length, OnSignal::kGoOn, &result);
    return rc == 1 ? result : -1;
}

int bidiRead(BidiHandle *handle, void *buffer, int size) {
    if (handle == nullptr || buffer == nullptr || size < 0) return -1;
    int rc = settle(handle, OnSignal::kGiveUp);
    if (rc == kStepDone) rc = dropDataOut(handle, OnSignal::kGiveUp);
    unsigned char payload[bidi::kWordBytes];
    putBe32(payload, static_cast<uint32_t>(size));
    if (rc == kStepDone) rc = sendCommand(handle, bidi::kCmdRead, payload, sizeof payload, OnSignal::kGiveUp);
    int32_t count = -1;
    if (rc == kStepDone) rc = readReply(handle, OnSignal::kGiveUp, &count);
    if (rc == kStepInterrupted) return -2;
    if (rc != 1) return -1;
    if (count > size) {
        // More than asked for: the plug-in is out of step; drop it all.
        handle->dropBytes += count;
        return -1;
    }
    if (count > 0) {
        rc = readDataOut(handle, static_cast<unsigned char *>(buffer), count, OnSignal::kGiveUp);
        if (rc == kStepInterrupted) return -2;
        return rc == kStepDone ? count : -1;
    }
    // Nothing this time: leave data-out readable, so the next poll asks again.
    static const unsigned char marker = bidi::kStartReadMarker;
    if (write(handle->rearmFd, &marker, 1) == 1) handle->dropBytes += 1;
    return count == -2 ? -1 : count;
}

int bidiEndRead(BidiHandle *handle) {
    if (handle == nullptr) return -1;
    int rc = settle(handle, OnSignal::kGoOn);
    if (rc == kStepDone) rc = dropDataOut(handle, OnSignal::kGoOn);
    if (rc != kStepDone) return -1;
    return wordCall(handle, bidi::kCmdEndRead, 0, false, OnSignal::kGoOn);
}

void bidiDestroy(BidiHandle *handle) {
    if (handle == nullptr) return;
    // A plug-in that still owes a reply did not answer in time once; it is
    // ended without asking it again.
    int32_t unused = 0;
    int rc = kStepFailed;
    if (!handle->replyOwed) {
        rc = roundTrip(handle, bidi::kCmdDestroy, nullptr, 0, OnSignal::kGiveUp, &unused);
    }
    if (rc == 0) {
        // The host ends right after its reply; a signal here means it hangs.
        while (waitpid(handle->pid, nullptr, 0) < 0) {
            if (errno != EINTR) break;
            kill(handle->pid, SIGKILL);
        }
        handle->pid = -1;
    }
    killAndReap(handle);
    releaseHandle(handle);
}
