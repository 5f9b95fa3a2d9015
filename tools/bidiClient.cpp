/*
 * Runs the bidi host as a child process joined to this one by four pipes, and exchanges framed
 * commands and replies with it. bidiClientOpen makes the pipes, bidiClientChannelOptions turns the
 * host's ends into command-line options, and bidiClientSpawn forks and execs the host, then closes
 * those ends here; bidiClientStart chains the three. Commands go out on cmdFd as a big-endian
 * header plus payload, and replies come back from replyFd under deadlines built from poll and a
 * monotonic clock. bidiClientWait reaps the child when it ends; bidiClientClose kills and reaps it
 * if it is still running.
 */
#include "tools/bidiClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/bidiConstants.h"

using bidi::kHeaderBytes;
using bidi::kWordBytes;

namespace {

// Sleep between waitpid(WNOHANG) checks in bidiClientWait, since waitpid has no time-out of its
// own.
constexpr int kWaitStepMs = 2;

// CLOCK_MONOTONIC, so deadlines do not move when the wall clock is set.
long long nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Resetting to -1 lets a later call skip this descriptor rather than close its number again after
// another open may have reused it.
void closeFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// pipe2 with both ends close-on-exec; the host's end gets the flag cleared.
int openPipe(int *ourEnd, int *hostEnd, bool hostReads) {
    // hostReads picks the direction: when true the host reads, so we keep the write end ends[1].
    // Only the host's end has FD_CLOEXEC cleared, so it alone survives execv in the child.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return -1;
    *ourEnd = hostReads ? ends[1] : ends[0];
    *hostEnd = hostReads ? ends[0] : ends[1];
    // Returns fcntl's result, so -1 when the flag cannot be cleared.
    return fcntl(*hostEnd, F_SETFD, 0);
}

}  // namespace

int bidiClientOpen(BidiHostProcess *host) {
    // Stops at the first failure; ends already stored stay open in host until bidiClientClose
    // closes them. The host reads commands and data-in, and writes replies and data-out.
    if (openPipe(&host->cmdFd, &host->hostCmdFd, true) < 0 ||
        openPipe(&host->replyFd, &host->hostReplyFd, false) < 0 ||
        openPipe(&host->dataInFd, &host->hostDataInFd, true) < 0 ||
        openPipe(&host->dataOutFd, &host->hostDataOutFd, false) < 0)
        return -1;
    return 0;
}

// The write options name the ends the host reads (the ones we write into); the read options name
// the ends the host writes.
std::vector<std::string> bidiClientChannelOptions(const BidiHostProcess &host) {
    return {
        "--cmd-write-fd=" + std::to_string(host.hostCmdFd),
        "--cmd-read-fd=" + std::to_string(host.hostReplyFd),
        "--data-write-fd=" + std::to_string(host.hostDataInFd),
        "--data-read-fd=" + std::to_string(host.hostDataOutFd),
    };
}

// argv holds pointers into program and args, which outlive the execv call in the child.
int bidiClientSpawn(BidiHostProcess *host, const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The host relies on the signals' default actions until New.
        for (int signalId : {SIGHUP, SIGPIPE, SIGTERM}) signal(signalId, SIG_DFL);
        // fork keeps the parent's signal mask and execv keeps it too, so the child empties it
        // before exec.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // putenv changes only the child's environment; the strings stay alive through env until
        // execv.
        for (const std::string &entry : env) putenv(const_cast<char *>(entry.c_str()));
        execv(program.c_str(), argv.data());
        // Exit status 127 when execv fails; _exit skips the parent's atexit handlers and stdio
        // buffers copied into the child.
        _exit(127);
    }
    host->pid = pid;
    // If the parent kept the host's ends, replyFd and dataOutFd would never reach end of file
    // after the host exits.
    closeFd(&host->hostCmdFd);
    closeFd(&host->hostReplyFd);
    closeFd(&host->hostDataInFd);
    closeFd(&host->hostDataOutFd);
    return 0;
}

// The printer descriptors reach the host only if they are not close-on-exec.
int bidiClientStart(BidiHostProcess *host, const std::string &program, int printerInputFd,
                    int printerOutputFd, const std::string &uri, const std::vector<std::string> &env) {
    if (bidiClientOpen(host) < 0) return -1;
    std::vector<std::string> args = bidiClientChannelOptions(*host);
    args.push_back("--output-fd=" + std::to_string(printerOutputFd));
    args.push_back("--input-fd=" + std::to_string(printerInputFd));
    if (!uri.empty()) args.push_back("--printer-uri=" + uri);
    return bidiClientSpawn(host, program, args, env);
}

// Retries on EINTR and short writes; returns length as int, or -1 with any earlier bytes already
// written.
int bidiClientWriteAll(int fd, const void *buffer, size_t length) {
    const char *at = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, at + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}

// Frame: id (4 bytes) and payload length in bytes (4 bytes), both 32-bit
// big-endian, then the payload without padding.
int bidiClientSendRaw(int fd, uint32_t id, int32_t length, const void *payload, size_t payloadBytes) {
    // Both header words go out big-endian; id 5 with length 4 becomes 00 00 00 05 00 00 00 04.
    // length is sent as given, even when it differs from payloadBytes.
    uint32_t header[2] = {htonl(id), htonl(static_cast<uint32_t>(length))};
    const unsigned char *headerBytes = reinterpret_cast<const unsigned char *>(header);
    const unsigned char *payloadStart = static_cast<const unsigned char *>(payload);
    std::vector<unsigned char> frame(headerBytes, headerBytes + kHeaderBytes);
    if (payloadBytes > 0) frame.insert(frame.end(), payloadStart, payloadStart + payloadBytes);
    return bidiClientWriteAll(fd, frame.data(), frame.size());
}

// The length field is four bytes per word: {7} gives length 4 and payload 00 00 00 07; an empty
// list gives length 0 and no payload.
int bidiClientSend(const BidiHostProcess &host, uint32_t id, const std::vector<uint32_t> &words) {
    std::vector<uint32_t> payload;
    for (uint32_t w : words) payload.push_back(htonl(w));
    return bidiClientSendRaw(host.cmdFd, id, static_cast<int32_t>(words.size() * kWordBytes), payload.data(),
                             payload.size() * kWordBytes);
}

// After EINTR the wait resumes with only the time left; a time-out of 0 is a single check. A
// hung-up pipe also makes poll return ready, so end of file counts as readable.
bool bidiClientReadable(int fd, int timeoutMs) {
    struct pollfd wait = {fd, POLLIN, 0};
    long long end = nowMs() + timeoutMs;
    for (;;) {
        int left = static_cast<int>(end - nowMs());
        int ready = poll(&wait, 1, left > 0 ? left : 0);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// One deadline covers all reads; the result falls short of length on time-out, end of file or a
// read error.
int bidiClientReadExact(int fd, void *buffer, int length, int timeoutMs) {
    char *at = static_cast<char *>(buffer);
    long long end = nowMs() + timeoutMs;
    int done = 0;
    while (done < length) {
        int left = static_cast<int>(end - nowMs());
        if (!bidiClientReadable(fd, left > 0 ? left : 0)) break;
        ssize_t n = read(fd, at + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<int>(n);
    }
    return done;
}

int bidiClientReadReply(const BidiHostProcess &host, BidiReply *reply, int timeoutMs) {
    uint32_t header[2];
    int n = bidiClientReadExact(host.replyFd, header, kHeaderBytes, timeoutMs);
    // Nothing read and nothing readable means a time-out (0); nothing read while readable means
    // end of file, which like a partial header gives -1.
    if (n == 0 && !bidiClientReadable(host.replyFd, 0)) return 0;
    if (n != kHeaderBytes) return -1;
    reply->id = ntohl(header[0]);
    reply->length = static_cast<int32_t>(ntohl(header[1]));
    reply->result = 0;
    // Only payloads of 0 or 4 bytes are accepted; with 0 the result stays 0.
    if (reply->length == 0) return 1;
    if (reply->length != kWordBytes) return -1;
    uint32_t word;
    if (bidiClientReadExact(host.replyFd, &word, kWordBytes, timeoutMs) != kWordBytes) return -1;
    reply->result = static_cast<int32_t>(ntohl(word));
    return 1;
}

int bidiClientWait(BidiHostProcess *host, int timeoutMs, int *status) {
    long long end = nowMs() + timeoutMs;
    for (;;) {
        pid_t done = waitpid(host->pid, status, WNOHANG);
        if (done == host->pid) {
            host->pid = -1;
            return 1;
        }
        // A waitpid error, such as a child already reaped, returns 0 as a time-out does.
        if (done < 0 || nowMs() >= end) return 0;
        const struct timespec step = {0, kWaitStepMs * 1000000L};
        nanosleep(&step, nullptr);
    }
}

// After spawn the host's four ends are already -1. If the host still runs it gets SIGKILL, and the
// blocking waitpid reaps it so no zombie is left.
void bidiClientClose(BidiHostProcess *host) {
    closeFd(&host->cmdFd);
    closeFd(&host->replyFd);
    closeFd(&host->dataInFd);
    closeFd(&host->dataOutFd);
    closeFd(&host->hostCmdFd);
    closeFd(&host->hostReplyFd);
    closeFd(&host->hostDataInFd);
    closeFd(&host->hostDataOutFd);
    if (host->pid > 0) {
        kill(host->pid, SIGKILL);
        int status;
        waitpid(host->pid, &status, 0);
        host->pid = -1;
    }
}
