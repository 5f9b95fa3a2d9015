// bidihost's whole command loop, run as the program runs it (bidiHostRun
// with its options) on a thread of its own, over pipes, with a model library
// that answers from the input. The client's frames and data go in whole; the
// invariant: every reply frame is well formed, and the data-out descriptor
// carries only start-of-read markers and the Read bytes that replies named.
//
// Input: 2 bytes answer count A, 2 bytes data count D (big-endian), A bytes
// of library answers, D bytes for the data-in descriptor, then the bytes of
// the command descriptor.
//
// The loop leaves only through exit(): the target is linked with
// --wrap=exit, so an exit on the host thread ends that thread instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzCheck.h"
#include "fuzz/host/fuzzModel.h"
#include "host/bidiConstants.h"
#include "host/bidiProc.h"

using namespace bidi;

namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr size_t kInputMax = kPipeBytes / 2;

std::atomic<pid_t> hostThreadId{0};

struct HostPipes {
    int cmd[2], reply[2], dataIn[2], dataOut[2];
};

// The host's arguments, built before its thread starts: the thread ends
// inside exit(), which runs no destructor of its own frames.
struct HostRun {
    std::vector<std::string> args;
    std::vector<char *> argv;
};

void prepareRun(const HostPipes &p, HostRun &run) {
    run.args = {
        "bidihost",
        "--data-write-fd=" + std::to_string(p.dataIn[0]),
        "--data-read-fd=" + std::to_string(p.dataOut[1]),
        "--cmd-write-fd=" + std::to_string(p.cmd[0]),
        "--cmd-read-fd=" + std::to_string(p.reply[1]),
        "--output-fd=" + std::to_string(p.dataOut[1]),
        "--input-fd=" + std::to_string(p.dataIn[0]),
    };
    for (std::string &arg : run.args) run.argv.push_back(arg.data());
    run.argv.push_back(nullptr);
}

void *runHost(void *arg) {
    hostThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    HostRun *run = static_cast<HostRun *>(arg);
    bidiHostRun(static_cast<int>(run->args.size()), run->argv.data());
    return nullptr;
}

// Whether the host thread waits in select(), where only a signal wakes it.
bool hostSleeps() {
    std::string path = "/proc/self/task/" + std::to_string(hostThreadId.load()) + "/syscall";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    long number = -1;
    int got = fscanf(file, "%ld", &number);
    fclose(file);
    if (got != 1) return false;
#ifdef SYS_select  // aarch64 has pselect6 alone
    if (number == SYS_select) return true;
#endif
    return number == SYS_pselect6;
}

void drain(int fd, std::string &into, bool &open) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0)
        open = false;
}

void makePipe(int fds[2]) {
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
    fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
}

void writeAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        FUZZ_CHECK(n > 0);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

uint32_t wordAt(const std::string &bytes, size_t at) {
    uint32_t word;
    memcpy(&word, bytes.data() + at, kWordBytes);
    return ntohl(word);
}

void checkReplies(const std::string &replies, const std::string &dataOut, size_t commandBytes) {
    size_t at = 0;
    size_t frames = 0;
    long long announced = 0;
    bool destroyed = false;
    while (at < replies.size()) {
        FUZZ_CHECK(!destroyed);  // nothing follows Destroy's answer
        FUZZ_CHECK(replies.size() - at >= static_cast<size_t>(kHeaderBytes));
        uint32_t id = wordAt(replies, at);
        uint32_t length = wordAt(replies, at + kWordBytes);
        at += kHeaderBytes;
        frames++;
        if (id == kReplyError) {
            FUZZ_CHECK(length == 0);
        } else {
            FUZZ_CHECK(id == kReplyResult);
            FUZZ_CHECK(length == kWordBytes || length == 0);
            if (length == 0) {
                destroyed = true;
                continue;
            }
            FUZZ_CHECK(replies.size() - at >= static_cast<size_t>(kWordBytes));
            int32_t result = static_cast<int32_t>(wordAt(replies, at));
            if (result > 0) announced += result;
            at += kWordBytes;
        }
    }
    // Every command is a header at least, and gets one reply at most.
    FUZZ_CHECK(frames <= commandBytes / kHeaderBytes);
    long long readBytes = 0;
    for (char c : dataOut) {
        FUZZ_CHECK(c == static_cast<char>(kStartReadMarker) || c == 'r');
        readBytes += c == 'r';
    }
    FUZZ_CHECK(readBytes <= announced);
}

}  // namespace

extern "C" void __real_exit(int status);

extern "C" void __wrap_exit(int status) {
    if (static_cast<pid_t>(syscall(SYS_gettid)) == hostThreadId.load()) pthread_exit(nullptr);
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > kInputMax) return 0;
    size_t answerCount = static_cast<size_t>(data[0] << 8 | data[1]);
    size_t dataCount = static_cast<size_t>(data[2] << 8 | data[3]);
    data += 4;
    size -= 4;
    answerCount = answerCount < size ? answerCount : size;
    fuzzModelAnswers(data, answerCount);
    data += answerCount;
    size -= answerCount;
    dataCount = dataCount < size ? dataCount : size;

    HostPipes p;
    makePipe(p.cmd);
    makePipe(p.reply);
    makePipe(p.dataIn);
    makePipe(p.dataOut);
    writeAll(p.dataIn[1], data, dataCount);
    writeAll(p.cmd[1], data + dataCount, size - dataCount);
    close(p.dataIn[1]);
    close(p.cmd[1]);

    hostThreadId = 0;
    HostRun run;
    prepareRun(p, run);
    pthread_t host;
    FUZZ_CHECK(pthread_create(&host, nullptr, runHost, &run) == 0);
    std::string replies, dataOut;
    bool replyOpen = true, dataOpen = true;
    while (pthread_tryjoin_np(host, nullptr) != 0) {
        struct pollfd fds[2] = {{p.reply[0], POLLIN, 0}, {p.dataOut[0], POLLIN, 0}};
        poll(fds, 2, 1);
        if (fds[0].revents) drain(p.reply[0], replies, replyOpen);
        if (fds[1].revents) drain(p.dataOut[0], dataOut, dataOpen);
        if (hostThreadId.load() != 0 && hostSleeps()) pthread_kill(host, SIGHUP);
    }
    close(p.reply[1]);
    close(p.dataOut[1]);
    while (replyOpen) drain(p.reply[0], replies, replyOpen);
    while (dataOpen) drain(p.dataOut[0], dataOut, dataOpen);
    close(p.reply[0]);
    close(p.dataOut[0]);
    close(p.cmd[0]);
    close(p.dataIn[0]);
    checkReplies(replies, dataOut, size - dataCount);
    return 0;
}
