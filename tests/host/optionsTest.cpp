// Options of bidihost: the parser and its handlers directly, and the program's
// refusal with exit status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/bidiProc.h"
#include "tests/host/hostHarness.h"

namespace {

// Holds argCheck's result together with the session it filled in.
struct Parsed {
    int accepted;
    HostSession session;
};

// Prepends the program name as argv[0] and builds the null-terminated pointer array over the
// strings of args, which outlives argCheck. Because the session starts zeroed, an option never
// given reads as 0, or as a null uri.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "bidihost");
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    Parsed parsed = {};
    parsed.accepted = argCheck(static_cast<int>(args.size()), argv.data(), &parsed.session);
    return parsed;
}

// Frees the uri copy left by argCheck. free does nothing for a null uri, which the refused cases
// rely on.
void release(Parsed *parsed) { free(parsed->session.uri); }

// Five descriptor options; a test adds the sixth (and maybe the URI).
const std::vector<std::string> kFive = {"--data-write-fd=1", "--data-read-fd=2", "--cmd-read-fd=4",
                                        "--output-fd=5", "--input-fd=6"};

std::vector<std::string> withFive(std::vector<std::string> more) {
    std::vector<std::string> args = kFive;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace

TEST(hostOptions, findDelimiter) {
    EXPECT_EQ(findDelimiter("--a=b", " ="), 3);
    // The first character found from the set counts, so the space at index 3 is found before the
    // later '='.
    EXPECT_EQ(findDelimiter("--a b=c", " ="), 3);
    EXPECT_EQ(findDelimiter("=x", " ="), 0);
    EXPECT_EQ(findDelimiter("--abc", " ="), -1);
    EXPECT_EQ(findDelimiter("", " ="), -1);
}

TEST(hostOptions, eachFormSetsTheCommandDescriptor) {
    struct Case {
        std::vector<std::string> args;
        int32_t cmdFd;
    };
    // Per these cases, any run of spaces and '=' after the name is skipped. The value is read as a
    // leading decimal integer: "12abc" gives 12, while "" and "x7" give 0. A repeated option keeps
    // its last value.
    const Case cases[] = {
        {{"--cmd-write-fd=7"}, 7},
        {{"--cmd-write-fd 7"}, 7},
        {{"--cmd-write-fd", "7"}, 7},
        {{"--cmd-write-fd==7"}, 7},
        {{"--cmd-write-fd= 7"}, 7},
        {{"--cmd-write-fd", "==7"}, 7},
        {{"--cmd-write-fd=  -3"}, -3},
        {{"--cmd-write-fd=12abc"}, 12},
        {{"--cmd-write-fd="}, 0},
        {{"--cmd-write-fd=x7"}, 0},
        {{"--cmd-write-fd=3", "--cmd-write-fd=9"}, 9},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse(withFive(c.args));
        EXPECT_EQ(parsed.accepted, 1) << c.args[0];
        EXPECT_EQ(parsed.session.cmdFd, c.cmdFd) << c.args[0];
        release(&parsed);
    }
}

TEST(hostOptions, twoArgumentFormTakesAnyValue) {
    // The value after a bare name is taken whatever it looks like.
    Parsed parsed = parse(withFive({"--printer-uri", "--cmd-write-fd=3"}));
    EXPECT_EQ(parsed.accepted, 1);
    EXPECT_STREQ(parsed.session.uri, "--cmd-write-fd=3");
    EXPECT_EQ(parsed.session.cmdFd, 0);
    release(&parsed);
}

TEST(hostOptions, allSevenFillTheSession) {
    Parsed parsed = parse(withFive({"--cmd-write-fd=3", "--printer-uri=usb://Zorvane/P1?x=1"}));
    ASSERT_EQ(parsed.accepted, 1);
    // The descriptors map as follows: data-write to dataInFd, data-read to dataOutFd, cmd-write to
    // cmdFd, cmd-read to replyFd, then output and input.
    EXPECT_EQ(parsed.session.dataInFd, 1);
    EXPECT_EQ(parsed.session.dataOutFd, 2);
    EXPECT_EQ(parsed.session.cmdFd, 3);
    EXPECT_EQ(parsed.session.replyFd, 4);
    EXPECT_EQ(parsed.session.outputFd, 5);
    EXPECT_EQ(parsed.session.inputFd, 6);
    // The value starts after the separators; later ones belong to it.
    EXPECT_STREQ(parsed.session.uri, "usb://Zorvane/P1?x=1");
    release(&parsed);

    // A later value replaces the earlier one, here across the two forms.
    Parsed twice = parse(withFive({"--printer-uri=a", "--printer-uri", "b"}));
    EXPECT_EQ(twice.accepted, 1);
    EXPECT_STREQ(twice.session.uri, "b");
    release(&twice);
}

TEST(hostOptions, sixOfSevenAreEnough) {
    // Any six of the seven distinct options are accepted, whether the URI or the output descriptor
    // is the one left out.
    Parsed noUri = parse(withFive({"--cmd-write-fd=3"}));
    EXPECT_EQ(noUri.accepted, 1);
    EXPECT_EQ(noUri.session.uri, nullptr);

    Parsed noOutput = parse({"--data-write-fd=1", "--data-read-fd=2", "--cmd-write-fd=3", "--cmd-read-fd=4",
                             "--input-fd=6", "--printer-uri=u"});
    EXPECT_EQ(noOutput.accepted, 1);
    EXPECT_EQ(noOutput.session.outputFd, 0);
    release(&noOutput);
}

TEST(hostOptions, refusals) {
    // name63 is 63 characters long and name64 is 64. Per the case names, the 63-character name
    // still reaches the name table and is refused as unknown, while the 64-character name is
    // refused for its length in both forms.
    const std::string name63 = "--" + std::string(61, 'x');
    const std::string name64 = "--" + std::string(62, 'x');
    struct Case {
        const char *why;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"five options", kFive},
        {"the same option twice counts once", withFive({"--input-fd=6"})},
        {"last name without value", withFive({"--cmd-write-fd=3", "--input-fd"})},
        {"unknown name", withFive({"--cmd-write-fd=3", "--unknown=1"})},
        {"empty name", withFive({"--cmd-write-fd=3", "=1"})},
        {"name case differs", withFive({"--CMD-WRITE-FD=3"})},
        {"63-character name reaches the table", withFive({"--cmd-write-fd=3", name63 + "=1"})},
        {"64-character name", withFive({"--cmd-write-fd=3", name64 + "=1"})},
        {"64-character name, two-argument form", withFive({"--cmd-write-fd=3", name64, "1"})},
        {"no options", {}},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.accepted, 0) << c.why;
        release(&parsed);
    }
}

class hostProgramOptions : public HostTest {};

TEST_F(hostProgramOptions, refusedOptionsEndWithStatusOne) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--input-fd"},
        {"--unknown=1"},
        {"--cmd-write-fd=3", "--cmd-read-fd=4", "--data-write-fd=5", "--data-read-fd=6", "--output-fd=7"},
    };
    for (const std::vector<std::string> &args : cases) {
        // Channels are off, so the host gets only these arguments, and each case must end with
        // exit status 1.
        startWith(buildPath("host/bidihost-script"), args, false);
        int status = waitStatus();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        bidiClientClose(&host);
    }
    // An empty log shows that no model library call ran for any refused option set.
    EXPECT_EQ(readFile(logPath), "") << "no library call before the options are accepted";
}

TEST_F(hostProgramOptions, acceptedFormsReachTheLibrary) {
    // Separate-argument and space forms, and a missing printer URI.
    startWith(buildPath("host/bidihost-script"), {"--output-fd", "41", "--input-fd 42"});
    command(bidi::kCmdNew, {1}, 0);
    // The log records New with the input descriptor, then the output descriptor, and "-" for the
    // missing URI.
    EXPECT_EQ(log().at(0), "New 42 41 -");
}
