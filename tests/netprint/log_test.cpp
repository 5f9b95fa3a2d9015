// The log line: program name, the journal's priority prefix when standard
// error is the journal's stream, one bounded line per message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "tests/netprint/test_files.h"

namespace {

// One fixed path that every capture reuses; each call truncates it, so the file only ever holds
// the latest capture.
const char kLogFile[] = "/tmp/log";

// What log_message writes on standard error, caught in a file.
template <class F>
std::string logged(F write_lines) {
    // O_TRUNC drops what an earlier call caught, so the returned text holds only the lines written
    // by this write_lines.
    int file = open(kLogFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A copy of the real standard error, so that the second dup2 can put it back after write_lines
    // has written into the file.
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    write_lines();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    // Read only after both descriptors are closed, when everything written through descriptor 2 is
    // in the file.
    return nptest::read_file(kLogFile);
}

TEST(netprintLog, OneLineWithTheProgramAndTheJournalPrefixWhenThereIsAJournal) {
    const struct {
        const char *journal;  // JOURNAL_STREAM, or none
        int priority;
        const char *line;
    } cases[] = {
        {nullptr, LOG_ERR, "quayd-test: port 22222: busy\n"},
        {"8:12345", LOG_ERR, "<3>quayd-test: port 22222: busy\n"},
        {"8:12345", LOG_WARNING, "<4>quayd-test: port 22222: busy\n"},
        {"8:12345", LOG_INFO, "<6>quayd-test: port 22222: busy\n"},
    };
    log_set_program("quayd-test");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // When JOURNAL_STREAM is set, each line must start with the syslog priority in angle
        // brackets: LOG_ERR gives <3>, LOG_WARNING <4> and LOG_INFO <6>.
        if (c.journal) {
            setenv("JOURNAL_STREAM", c.journal, 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        EXPECT_EQ(logged([&] { log_message(c.priority, "port %d: %s", 22222, "busy"); }), c.line);
    }
    // Unset again so that later tests log without the journal's prefix.
    unsetenv("JOURNAL_STREAM");
}

TEST(netprintLog, LongMessageIsCutToOneBoundedLine) {
    log_set_program("quayd-test");
    const std::string huge(3 * netprint::kLogLineSize, 'x');
    std::string out = logged([&] {
        log_message(LOG_ERR, "%s", huge.c_str());
        log_message(LOG_ERR, "next");
    });
    std::size_t first_end = out.find('\n');
    // The first newline sits at kLogLineSize - 1, so the cut line, newline included, is exactly
    // kLogLineSize bytes.
    ASSERT_EQ(first_end, netprint::kLogLineSize - 1);
    EXPECT_EQ(out.substr(0, 12), "quayd-test: ");
    // The next message still gets a line of its own, so the rest of the cut message is dropped
    // rather than carried over.
    EXPECT_EQ(out.substr(first_end + 1), "quayd-test: next\n");
}

}  // namespace
