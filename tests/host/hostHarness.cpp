/*
 * Supplies the shared machinery for the host tests. SetUp makes a fresh /tmp directory holding an
 * empty model script and the log path. startWith spawns the program through the bidiClient
 * helpers, passing the channel options and environment variables that name the script and log. The
 * command and reply helpers then drive the session, each with a fixed timeout. TearDown closes the
 * host before removing the directory. Free functions locate built programs under SUITE_BUILD_DIR,
 * replace files atomically, poll /proc for a process's signal and sleep state, and start, stop and
 * watch the printer emulator.
 */
#include "tests/host/hostHarness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// With a 1 ms step, each wait loop runs kReplyWaitMs*1000/1000 = 5000 times, so roughly 5 seconds
// plus the cost of each check.
constexpr int kPollStepUsec = 1000;

// Reads a hexadecimal mask line "Name:\tHEX" of /proc/PID/status.
unsigned long long statusMask(pid_t pid, const char *name) {
    // Returns 0 when the file cannot be opened or no line carries the name, for example after the
    // process has ended. The callers then count that as nothing pending.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return strtoull(line.c_str() + strlen(name), nullptr, 16);
    return 0;
}

}  // namespace

std::string buildPath(const std::string &relative) {
    const char *build = getenv("SUITE_BUILD_DIR");
    // Falls back to the current directory when the variable is unset.
    return std::string(build != nullptr ? build : ".") + "/" + relative;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields empty text.
    text << in.rdbuf();
    return text.str();
}

void writeFileAtomically(const std::string &path, const std::string &text) {
    // Writing to a sibling .tmp file and then renaming it means a reader sees either the old text
    // or the new text, never a partial file.
    std::string temporary = path + ".tmp";
    {
        // The inner scope closes and flushes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

void waitSignalTaken(pid_t pid) {
    for (int i = 0; i < kReplyWaitMs * 1000 / kPollStepUsec; i++) {
        // Both the thread's own pending set and the shared process-wide pending set must be empty.
        if (statusMask(pid, "SigPnd:") == 0 && statusMask(pid, "ShdPnd:") == 0) return;
        usleep(kPollStepUsec);
    }
    ADD_FAILURE() << "signal still pending for " << pid;
}

void waitBlocked(pid_t pid) {
    for (int i = 0; i < kReplyWaitMs * 1000 / kPollStepUsec; i++) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The process state letter follows ") " after the command name. rfind is used because the
        // name itself may contain ')'. 'S' means an interruptible sleep.
        size_t end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return;
        usleep(kPollStepUsec);
    }
    ADD_FAILURE() << "process " << pid << " does not wait";
}

void HostTest::SetUp() {
    // A host that ended too early must fail the test, not kill it by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/hosttest.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the directory's name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    scriptPath = dir + "/script";
    logPath = dir + "/log";
    // Creates the script file, empty, before any host starts.
    script("");
}

void HostTest::TearDown() {
    // The host is closed before its directory is removed. An empty dir, left when SetUp failed
    // early, skips the removal.
    bidiClientClose(&host);
    std::string command = "rm -rf '" + dir + "'";
    if (!dir.empty()) {
        EXPECT_EQ(system(command.c_str()), 0);
    }
}

void HostTest::start() {
    // These options come after the channel options that startWith adds.
    startWith(buildPath("host/bidihost-script"),
              {"--output-fd=41", "--input-fd=42", "--printer-uri=test://printer"});
}

void HostTest::startWith(const std::string &program, const std::vector<std::string> &args,
                         bool withChannels) {
    // With withChannels false, only the caller's arguments are passed, which lets tests hand over
    // deliberately incomplete option sets.
    ASSERT_EQ(bidiClientOpen(&host), 0);
    std::vector<std::string> all;
    if (withChannels) all = bidiClientChannelOptions(host);
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(bidiClientSpawn(&host, program, all,
                              {"BIDI_MODEL_SCRIPT=" + scriptPath, "BIDI_MODEL_LOG=" + logPath}),
              0);
}

void HostTest::startSession() {
    start();
    command(bidi::kCmdNew, {bidi::kProtocolVersion}, 0);
}

void HostTest::script(const std::string &text) { writeFileAtomically(scriptPath, text); }

std::vector<std::string> HostTest::log() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(logPath));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> HostTest::callsAfterNew() {
    std::vector<std::string> lines = log();
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind("New ", 0) != 0) at++;
    // Drops every line up to and including the first one starting with "New ". With no such line,
    // the whole log is returned.
    if (at < lines.size()) lines.erase(lines.begin(), lines.begin() + at + 1);
    return lines;
}

void HostTest::send(uint32_t id, const std::vector<uint32_t> &words) {
    ASSERT_GE(bidiClientSend(host, id, words), 0);
}

void HostTest::sendRaw(uint32_t id, int32_t length, const std::vector<unsigned char> &payload) {
    // The length is passed separately from the payload, so tests can send frames whose header
    // disagrees with their content.
    ASSERT_GE(bidiClientSendRaw(host.cmdFd, id, length, payload.data(), payload.size()), 0);
}

BidiReply HostTest::reply() {
    BidiReply answer;
    // The 0xdeadbeef id makes a missing reply fail the callers' id checks rather than pass by
    // chance.
    answer.id = 0xdeadbeef;
    EXPECT_EQ(bidiClientReadReply(host, &answer, kReplyWaitMs), 1) << "no reply from the host";
    return answer;
}

void HostTest::expectResult(int32_t result) {
    BidiReply answer = reply();
    EXPECT_EQ(answer.id, bidi::kReplyResult);
    // A result reply carries exactly one word, 4 bytes.
    EXPECT_EQ(answer.length, 4);
    EXPECT_EQ(answer.result, result);
}

void HostTest::expectError() {
    BidiReply answer = reply();
    EXPECT_EQ(answer.id, bidi::kReplyError);
    EXPECT_EQ(answer.length, 0);
}

void HostTest::expectNoReply() {
    // Watches for kSilenceMs (150 ms). A reply arriving later than that would go unnoticed.
    EXPECT_FALSE(bidiClientReadable(host.replyFd, kSilenceMs)) << "the host answered";
}

void HostTest::expectNoData() {
    EXPECT_FALSE(bidiClientReadable(host.dataOutFd, kSilenceMs)) << "data arrived on data-out";
}

std::string HostTest::readData(int length) {
    std::string data(static_cast<size_t>(length), '\0');
    int n = bidiClientReadExact(host.dataOutFd, &data[0], length, kReplyWaitMs);
    EXPECT_EQ(n, length);
    // Shrinks the text to what actually came, or to empty when the read failed with a negative
    // count.
    data.resize(static_cast<size_t>(n > 0 ? n : 0));
    return data;
}

int HostTest::waitStatus() {
    int status = -1;
    EXPECT_EQ(bidiClientWait(&host, kReplyWaitMs, &status), 1) << "the host did not end";
    return status;
}

void HostTest::command(uint32_t id, const std::vector<uint32_t> &words, int32_t result) {
    send(id, words);
    expectResult(result);
}

void HostTest::refused(uint32_t id, const std::vector<uint32_t> &words) {
    send(id, words);
    expectError();
}

// Fills in the link, record and status paths, then starts the emulator with its standard output on
// a pipe. Returns 0 only when the exact line "ready\n" arrives within kReplyWaitMs.
int startEmulator(PrinterEmulator *emulator, const std::string &dir, int intervalMs) {
    emulator->link = dir + "/printer";
    emulator->record = dir + "/record";
    emulator->status = intervalMs > 0 ? dir + "/status" : "";
    std::string program = buildPath("tools/printer-emulator");
    std::vector<std::string> args = {program, "--link", emulator->link, "--record", emulator->record};
    if (intervalMs > 0) {
        args.insert(args.end(), {"--status", emulator->status, "--interval-ms", std::to_string(intervalMs)});
    }
    std::vector<char *> argv;
    // The argv entries point into args, which must stay alive until execv runs.
    for (std::string &arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC closes the pipe's own ends in the emulator. dup2 gives it a stdout copy without
    // that flag, so only stdout carries the ready line across exec.
    if (pipe2(out, O_CLOEXEC) < 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(program.c_str(), argv.data());
        // If exec fails, the child exits 127 and closes the pipe, so the read comes up short and
        // the result is -1.
        _exit(127);
    }
    close(out[1]);
    // The pid is stored before the ready check, so a failed start can still be stopped and reaped.
    emulator->pid = pid;
    char ready[7] = {};
    int n = bidiClientReadExact(out[0], ready, 6, kReplyWaitMs);
    close(out[0]);
    return n == 6 && std::string(ready) == "ready\n" ? 0 : -1;
}

int stopEmulator(PrinterEmulator *emulator) {
    if (emulator->pid <= 0) return -1;
    kill(emulator->pid, SIGTERM);
    // bidiClientWait is given a process record that holds only the pid.
    BidiHostProcess process;
    process.pid = emulator->pid;
    int status = -1;
    // If the emulator has not ended within the wait, it is killed and reaped, and -1 is reported
    // instead of its status.
    if (bidiClientWait(&process, kReplyWaitMs, &status) != 1) {
        kill(emulator->pid, SIGKILL);
        waitpid(emulator->pid, &status, 0);
        status = -1;
    }
    // Resetting the pid keeps a later TearDown from stopping the emulator a second time.
    emulator->pid = -1;
    return status;
}

std::string waitRecord(const PrinterEmulator &emulator, size_t length) {
    std::string text;
    // Polls about kReplyWaitMs times at 1 ms each. On timeout it returns the last, shorter text so
    // the caller's comparison shows what did arrive.
    for (int i = 0; i < kReplyWaitMs; i++) {
        text = readFile(emulator.record);
        if (text.size() >= length) break;
        usleep(kPollStepUsec);
    }
    return text;
}
