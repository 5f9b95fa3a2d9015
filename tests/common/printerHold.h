// Holding the printer emulator (tools/printerEmulator.cpp): while its hold
// file exists the printer takes no data. The emulator looks for the file at
// its interval, so a job sent right after the file is made may pass whole in
// the moment between; this waits until the emulator says it holds.
#pragma once

#include <functional>
#include <string>

// Makes holdFile and waits until output (what the emulator has written to
// its standard error so far) says "holding" once more than before. Returns 0,
// or -1 when it does not within kHoldWaitMs.
int holdEmulatedPrinter(const std::string &holdFile, const std::function<std::string()> &output);

constexpr int kHoldWaitMs = 30000;
