/*
 * Makes the hold file, then polls the emulator's output every 5 ms until it has more "holding"
 * lines than before the file existed, and gives up after kHoldWaitMs.
 */
#include "tests/common/printerHold.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace {

constexpr char kHoldingLine[] = "holding\n";

size_t holdingLines(const std::string &text) {
    size_t count = 0;
    for (size_t at = text.find(kHoldingLine); at != std::string::npos; at = text.find(kHoldingLine, at + 1))
        count++;
    return count;
}

}  // namespace

int holdEmulatedPrinter(const std::string &holdFile, const std::function<std::string()> &output) {
    // Counted before the file is made, so a "holding" left from an earlier hold cannot end the
    // wait.
    size_t before = holdingLines(output());
    if (!std::ofstream(holdFile)) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldWaitMs);
    while (holdingLines(output()) <= before) {
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
