// Test harness: runs a real bidihost (or bidihost-script) over pipes, with a
// model script and call log in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/bidiConstants.h"
#include "tools/bidiClient.h"

// How long a reply or data may take to come, and how long we watch for one
// that must not come.
constexpr int kReplyWaitMs = 5000;
constexpr int kSilenceMs = 150;

std::string buildPath(const std::string &relative);
std::string readFile(const std::string &path);
void writeFileAtomically(const std::string &path, const std::string &text);
// Waits until no signal is pending for pid (its handler has run).
void waitSignalTaken(pid_t pid);
// Waits until pid sleeps in a blocking call (for the host: the command loop's
// wait, or a library call that blocks).
void waitBlocked(pid_t pid);

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts bidihost-script with all seven options (URI "test://printer").
    void start();
    // Starts program with the given arguments (the channel options are added
    // first when withChannels) and the script and log environment.
    void startWith(const std::string &program, const std::vector<std::string> &args,
                   bool withChannels = true);
    // New with version 0x00010000, expecting result 0.
    void startSession();
    void script(const std::string &text);
    std::vector<std::string> log();
    // Log lines after the New line, the usual interest of a test.
    std::vector<std::string> callsAfterNew();

    void send(uint32_t id, const std::vector<uint32_t> &words = {});
    void sendRaw(uint32_t id, int32_t length, const std::vector<unsigned char> &payload);
    // The next reply; fails the test when none comes.
    BidiReply reply();
    void expectResult(int32_t result);
    void expectError();
    void expectNoReply();
    void expectNoData();
    std::string readData(int length);
    // Exit status; fails the test when the host does not end in time.
    int waitStatus();
    // One command and its expected reply (refused: error reply).
    void command(uint32_t id, const std::vector<uint32_t> &words, int32_t result);
    void refused(uint32_t id, const std::vector<uint32_t> &words = {});

    std::string dir;
    std::string scriptPath;
    std::string logPath;
    BidiHostProcess host;
};

// A running tools/printer-emulator, its link, record and status files.
struct PrinterEmulator {
    pid_t pid = -1;
    std::string link;
    std::string record;
    std::string status;
};

// Starts the emulator in dir (status file only when intervalMs > 0) and waits
// for its "ready" line. Returns 0, or -1.
int startEmulator(PrinterEmulator *emulator, const std::string &dir, int intervalMs);
// SIGTERM, then its wait status (-1 when it did not end in time).
int stopEmulator(PrinterEmulator *emulator);
// Waits until the record file holds length bytes (or time is up); returns it.
std::string waitRecord(const PrinterEmulator &emulator, size_t length);
