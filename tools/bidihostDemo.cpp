// bidihost-demo: drives bidihost through one short print job against a
// printer device and prints each step.
//
//   bidihost-demo HOST PRINTER-DEVICE
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/bidiConstants.h"
#include "tools/bidiClient.h"

using namespace bidi;

namespace {

constexpr int kReplyWaitMs = 2000;
constexpr int kStatusWaitMs = 3000;
constexpr int kReadSize = 512;
// Capability number passed to GetCap; the run expects the answer 1.
constexpr uint32_t kCapJobControl = 2;
constexpr uint32_t kJobId = 1;
constexpr char kJob[] = "%!PS-demo\nhello, printer\n";

// One command and its reply; returns the result, or -1000 when none came.
int run(const BidiHostProcess &host, const char *name, uint32_t id, const std::vector<uint32_t> &words) {
    BidiReply reply;
    // A send failure, a time-out, end of file and a malformed frame all print "no reply". -1000 is
    // negative, so the Read loop treats it as failure and no comparison in main can match it.
    if (bidiClientSend(host, id, words) < 0 || bidiClientReadReply(host, &reply, kReplyWaitMs) != 1) {
        printf("%-12s no reply\n", name);
        return -1000;
    }
    // An error reply's result is not used.
    if (reply.id == kReplyError) {
        printf("%-12s refused\n", name);
        return -1000;
    }
    printf("%-12s result %d\n", name, reply.result);
    return reply.result;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bidihost-demo HOST PRINTER-DEVICE\n");
        return 2;
    }
    int printer = open(argv[2], O_RDWR | O_NOCTTY);
    if (printer < 0) {
        perror(argv[2]);
        return 1;
    }
    BidiHostProcess host;
    if (bidiClientStart(&host, argv[1], printer, printer, "demo://printer", {}) < 0) {
        perror("start bidihost");
        return 1;
    }
    // Each step runs only while ok holds, so the first failure skips straight to Destroy.
    bool ok = run(host, "New", kCmdNew, {static_cast<uint32_t>(kProtocolVersion)}) == 0;
    ok = ok && run(host, "GetCap 2", kCmdGetCap, {kCapJobControl}) == 1;
    ok = ok && run(host, "StartJob", kCmdStartJob, {kJobId}) == 0;
    ok = ok && run(host, "StartWrite", kCmdStartWrite, {}) == 0;
    size_t jobBytes = strlen(kJob);
    if (ok &&
        run(host, "Write", kCmdWrite, {static_cast<uint32_t>(jobBytes)}) == static_cast<int>(jobBytes)) {
        bidiClientWriteAll(host.dataInFd, kJob, jobBytes);
        printf("%-12s sent %zu bytes of job data\n", "", jobBytes);
    } else {
        ok = false;
    }
    ok = ok && run(host, "EndWrite", kCmdEndWrite, {}) == 0;
    // After StartRead the host puts a marker byte on dataOutFd; marker starts at 1, so a missing
    // byte fails the == 0 check.
    ok = ok && run(host, "StartRead", kCmdStartRead, {1, 0}) == 0;
    char marker = 1;
    ok = ok && bidiClientReadExact(host.dataOutFd, &marker, 1, kReplyWaitMs) == 1 && marker == 0;
    std::string status;
    // Polls Read about every 100 ms and stops at the first data; waited counts only the sleeps,
    // not the time spent waiting for replies.
    for (int waited = 0; ok && status.empty() && waited < kStatusWaitMs; waited += 100) {
        int n = run(host, "Read", kCmdRead, {kReadSize});
        if (n > 0) {
            std::string chunk(static_cast<size_t>(n), '\0');
            bidiClientReadExact(host.dataOutFd, &chunk[0], n, kReplyWaitMs);
            status += chunk;
        } else if (n < 0) {
            ok = false;
        } else {
            usleep(100000);
        }
    }
    // The status text is printed as received, so its own trailing newline ends the line.
    if (ok) printf("%-12s printer status: %s", "", status.empty() ? "(none)\n" : status.c_str());
    ok = ok && run(host, "EndRead", kCmdEndRead, {}) == 0;
    ok = ok && run(host, "EndJob", kCmdEndJob, {}) == 0;
    // Destroy is sent even after a failure, so the host still ends; its reply and its exit are
    // each given kReplyWaitMs.
    bidiClientSend(host, kCmdDestroy, {});
    BidiReply reply;
    int status_ = 0;
    bool ended = bidiClientReadReply(host, &reply, kReplyWaitMs) == 1 &&
                 bidiClientWait(&host, kReplyWaitMs, &status_) == 1;
    printf("%-12s %s\n", "Destroy",
           ended && WIFEXITED(status_)
               ? ("host exited with status " + std::to_string(WEXITSTATUS(status_))).c_str()
               : "host did not end");
    bidiClientClose(&host);
    close(printer);
    // Exit status 0 only when every step succeeded and the host exited with status 0.
    return ok && ended && WIFEXITED(status_) && WEXITSTATUS(status_) == 0 ? 0 : 1;
}
