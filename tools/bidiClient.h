// A client of bidihost's command channel, for tests, the demo and the
// benchmark: starts the host as a child over four pipes and speaks its frame
// protocol. Functions return 0 or a count for success and -1 for failure
// unless noted.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

struct BidiHostProcess {
    pid_t pid = -1;
    int cmdFd = -1;      // we write command frames
    int replyFd = -1;    // we read reply frames
    int dataInFd = -1;   // we write the data of Write and Ctrl
    int dataOutFd = -1;  // we read the start-of-read marker and Read data
    // The host's ends, open until the host has been spawned.
    int hostCmdFd = -1;
    int hostReplyFd = -1;
    int hostDataInFd = -1;
    int hostDataOutFd = -1;
};

struct BidiReply {
    uint32_t id = 0;
    int32_t length = 0;
    int32_t result = 0;  // the result word when length is 4
};

// Opens the four pipes. Our ends are close-on-exec, the host's are not.
int bidiClientOpen(BidiHostProcess *host);
// The four channel options naming the host's ends ("--cmd-write-fd=N", ...).
std::vector<std::string> bidiClientChannelOptions(const BidiHostProcess &host);
// Starts program with args (argv[1] ...) and env ("NAME=VALUE", added to ours)
// with default signal actions, then closes the host's ends here.
int bidiClientSpawn(BidiHostProcess *host, const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env);
// bidiClientOpen + the channel options + the printer options (+ URI when
// uri is non-empty) + bidiClientSpawn.
int bidiClientStart(BidiHostProcess *host, const std::string &program, int printerInputFd,
                    int printerOutputFd, const std::string &uri, const std::vector<std::string> &env);

// Sends one frame: id, length, then the payload bytes as given.
int bidiClientSendRaw(int fd, uint32_t id, int32_t length, const void *payload, size_t payloadBytes);
// Sends a command whose payload is the words, big-endian.
int bidiClientSend(const BidiHostProcess &host, uint32_t id, const std::vector<uint32_t> &words);
// Reads one reply frame (header and its payload, at most one word) within
// timeoutMs. Returns 1 for a reply, 0 when none came in time, -1 on end of
// file or a malformed frame.
int bidiClientReadReply(const BidiHostProcess &host, BidiReply *reply, int timeoutMs);
// Reads up to length bytes from fd, waiting at most timeoutMs in all.
// Returns the number read (fewer on time-out or end of file).
int bidiClientReadExact(int fd, void *buffer, int length, int timeoutMs);
// Whether a byte (or end of file) can be read from fd within timeoutMs.
bool bidiClientReadable(int fd, int timeoutMs);
// Writes all bytes to fd.
int bidiClientWriteAll(int fd, const void *buffer, size_t length);
// Waits for the host to end within timeoutMs and stores its wait status.
// Returns 1 when it ended, 0 when it is still running.
int bidiClientWait(BidiHostProcess *host, int timeoutMs, int *status);
// Closes our ends, and kills and reaps the host if it still runs.
void bidiClientClose(BidiHostProcess *host);
