// host_bench: bidihost against raw pipes between two processes, in one run.
//
//   host_bench BIDIHOST SCRATCH-DIR
//
// 1. GetCap round trips per second through bidihost, against a child that
//    answers the same 12-byte frames with 12-byte frames over raw pipes.
// 2. 1 MiB Reads through one bidihost (default model library reading a file
//    as its printer), against a child that sends 1 MiB of the same file over
//    a raw pipe on request; both warm. The first Read of a new host is shown
//    apart: it pays for fresh memory, which a running host has already.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/bidiConstants.h"
#include "tools/bidiClient.h"

using namespace bidi;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 50000;
constexpr int kReadBytes = 1 << 20;
constexpr int kReadRounds = 30;
constexpr int kColdRounds = 10;
constexpr int kFrameBytes = 12;  // header and one word, both ways
constexpr int kWaitMs = 10000;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int readAll(int fd, void *buffer, int length) { return bidiClientReadExact(fd, buffer, length, kWaitMs); }

bool command(const BidiHostProcess &host, uint32_t id, const std::vector<uint32_t> &words, BidiReply *reply) {
    return bidiClientSend(host, id, words) >= 0 && bidiClientReadReply(host, reply, kWaitMs) == 1;
}

// A bidihost with a session open, its printer input being printerFd.
bool startHost(BidiHostProcess *host, const std::string &program, int printerFd) {
    BidiReply reply;
    return bidiClientStart(host, program, printerFd, printerFd, "", {}) == 0 &&
           command(*host, kCmdNew, {static_cast<uint32_t>(kProtocolVersion)}, &reply) && reply.result == 0;
}

// The baseline peer: answers every 12-byte frame with a 12-byte frame and,
// when dataFd is open, the 1 MiB at its start on a second pipe.
pid_t startRawPeer(int *requestFd, int *replyFd, int *dataFd, int fileFd) {
    int request[2], reply[2], data[2];
    if (pipe(request) < 0 || pipe(reply) < 0 || pipe(data) < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(request[1]);
        close(reply[0]);
        close(data[0]);
        std::vector<char> buffer(kReadBytes);
        unsigned char frame[kFrameBytes];
        while (readAll(request[0], frame, kFrameBytes) == kFrameBytes) {
            if (bidiClientWriteAll(reply[1], frame, kFrameBytes) < 0) break;
            if (fileFd >= 0) {
                ssize_t n = pread(fileFd, buffer.data(), kReadBytes, 0);
                if (n != kReadBytes || bidiClientWriteAll(data[1], buffer.data(), n) < 0) break;
            }
        }
        _exit(0);
    }
    close(request[0]);
    close(reply[1]);
    close(data[1]);
    *requestFd = request[1];
    *replyFd = reply[0];
    *dataFd = data[0];
    return pid;
}

void stopRawPeer(pid_t pid, int requestFd, int replyFd, int dataFd) {
    close(requestFd);
    close(replyFd);
    close(dataFd);
    int status;
    waitpid(pid, &status, 0);
}

double rawRoundTrips() {
    int requestFd, replyFd, dataFd;
    pid_t pid = startRawPeer(&requestFd, &replyFd, &dataFd, -1);
    unsigned char frame[kFrameBytes] = {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 2};
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kRoundTrips; i++) {
        bidiClientWriteAll(requestFd, frame, kFrameBytes);
        readAll(replyFd, frame, kFrameBytes);
    }
    double rate = kRoundTrips / seconds(start);
    stopRawPeer(pid, requestFd, replyFd, dataFd);
    return rate;
}

double hostRoundTrips(const std::string &program) {
    BidiHostProcess host;
    if (!startHost(&host, program, -1)) return 0;
    BidiReply reply;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kRoundTrips; i++)
        if (!command(host, kCmdGetCap, {2}, &reply) || reply.result != 1) return 0;
    double rate = kRoundTrips / seconds(start);
    bidiClientClose(&host);
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double rawCopySeconds(int fileFd) {
    int requestFd, replyFd, dataFd;
    pid_t pid = startRawPeer(&requestFd, &replyFd, &dataFd, fileFd);
    if (pid < 0) return 0;  // no pipes: the descriptors were never set
    std::vector<char> buffer(kReadBytes);
    std::vector<double> times;
    unsigned char frame[kFrameBytes] = {0, 0, 0, 0x23, 0, 0, 0, 4, 0, 0x10, 0, 0};
    for (int i = 0; i < kReadRounds; i++) {
        Clock::time_point start = Clock::now();
        bidiClientWriteAll(requestFd, frame, kFrameBytes);
        readAll(replyFd, frame, kFrameBytes);
        if (readAll(dataFd, buffer.data(), kReadBytes) != kReadBytes) return 0;
        times.push_back(seconds(start));
    }
    stopRawPeer(pid, requestFd, replyFd, dataFd);
    return median(times);
}

// The first Read of a new host, once per round: a new process whose 1 MiB
// buffer is new memory, so the time is mostly page faults (expensive on a
// machine whose page tables are virtualised).
double hostColdReadSeconds(const std::string &program, const std::string &file) {
    std::vector<char> buffer(kReadBytes);
    std::vector<double> times;
    for (int i = 0; i < kColdRounds; i++) {
        int fileFd = open(file.c_str(), O_RDONLY);
        BidiHostProcess host;
        BidiReply reply;
        char marker;
        if (fileFd < 0 || !startHost(&host, program, fileFd) ||
            !command(host, kCmdStartRead, {1, 0}, &reply) || readAll(host.dataOutFd, &marker, 1) != 1)
            return 0;
        close(fileFd);
        Clock::time_point start = Clock::now();
        if (!command(host, kCmdRead, {kReadBytes}, &reply) || reply.result != kReadBytes ||
            readAll(host.dataOutFd, buffer.data(), kReadBytes) != kReadBytes)
            return 0;
        times.push_back(seconds(start));
        bidiClientClose(&host);
    }
    return median(times);
}

// Reads of 1 MiB each from one host, as a backend's host runs for a whole
// job, after one untimed Read that warms it up, as the raw peer is warm.
// The printer input holds one MiB for each Read.
double hostReadSeconds(const std::string &program, const std::string &file) {
    std::vector<char> buffer(kReadBytes);
    std::vector<double> times;
    int fileFd = open(file.c_str(), O_RDONLY);
    BidiHostProcess host;
    BidiReply reply;
    char marker;
    if (fileFd < 0 || !startHost(&host, program, fileFd) || !command(host, kCmdStartRead, {1, 0}, &reply) ||
        readAll(host.dataOutFd, &marker, 1) != 1)
        return 0;
    close(fileFd);
    for (int i = 0; i <= kReadRounds; i++) {
        Clock::time_point start = Clock::now();
        if (!command(host, kCmdRead, {kReadBytes}, &reply) || reply.result != kReadBytes ||
            readAll(host.dataOutFd, buffer.data(), kReadBytes) != kReadBytes)
            return 0;
        if (i > 0) times.push_back(seconds(start));
    }
    bidiClientClose(&host);
    return median(times);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: host_bench BIDIHOST SCRATCH-DIR\n");
        return 2;
    }
    std::string program = argv[1];
    std::string file = std::string(argv[2]) + "/printer-input";
    int fileFd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> bytes(kReadBytes);
    for (int i = 0; i < kReadBytes; i++) bytes[i] = static_cast<char>(i * 7);
    // One MiB for every Read of the warm host and its warm-up Read.
    for (int i = 0; i <= kReadRounds && fileFd >= 0; i++) {
        if (bidiClientWriteAll(fileFd, bytes.data(), bytes.size()) < 0) {
            close(fileFd);
            fileFd = -1;
        }
    }
    if (fileFd < 0) {
        perror(file.c_str());
        return 1;
    }

    double raw = rawRoundTrips();
    double host = hostRoundTrips(program);
    printf("GetCap round trips: bidihost %.0f/s, raw pipe ping-pong %.0f/s, ratio %.2f (goal 0.5)\n", host,
           raw, host / raw);

    double rawCopy = rawCopySeconds(fileFd);
    double hostRead = hostReadSeconds(program, file);
    double coldRead = hostColdReadSeconds(program, file);
    close(fileFd);
    printf(
        "1 MiB Read: bidihost %.3f ms (%.0f MiB/s), raw pipe copy %.3f ms (%.0f MiB/s), "
        "ratio %.2f (goal 0.5)\n",
        hostRead * 1e3, hostRead > 0 ? 1 / hostRead : 0, rawCopy * 1e3, rawCopy > 0 ? 1 / rawCopy : 0,
        hostRead > 0 ? rawCopy / hostRead : 0);
    printf("first 1 MiB Read of a new bidihost (for information): %.3f ms, ratio %.2f\n", coldRead * 1e3,
           coldRead > 0 ? rawCopy / coldRead : 0);
    return host > 0 && hostRead > 0 && coldRead > 0 ? 0 : 1;
}
