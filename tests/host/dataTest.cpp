// bidihost as a process: what StartRead, Read, Write and Ctrl move over the
// data pipes and hand to the library.
#include <csignal>
#include <string>
#include <vector>

#include "tests/host/hostHarness.h"

using namespace bidi;

class hostData : public HostTest {
protected:
    void startReading() {
        startSession();
        command(kCmdStartRead, {1, 0}, 0);
        EXPECT_EQ(readData(1), std::string(1, '\0'));
    }
    void startWriting() {
        startSession();
        command(kCmdStartWrite, {}, 0);
    }
    void putData(const std::string &data) {
        ASSERT_EQ(bidiClientWriteAll(host.dataInFd, data.data(), data.size()), static_cast<int>(data.size()));
    }
};

TEST_F(hostData, startReadHandsTheTextOnAsSent) {
    startSession();
    struct Case {
        std::vector<unsigned char> payload;
        std::string logged;
    };
    std::vector<unsigned char> full = {0, 0, 0, 2, 0, 0, 0, 0};
    std::string text;
    for (int i = 0; i < 248; i++) text += static_cast<char>('a' + i % 26);
    full.insert(full.end(), text.begin(), text.end());
    const Case cases[] = {
        {{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, "StartRead 1 -"},
        {{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, "StartRead 1 abc"},
        {{0, 0, 0, 1, 0, 0, 0, 0, 'x'}, "StartRead 1 x"},
        {{0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 'h', 'i', '\n', 'z'}, "StartRead -2 hi\\nz"},
        {full, "StartRead 2 " + text},
    };
    for (const Case &c : cases) {
        sendRaw(kCmdStartRead, static_cast<int32_t>(c.payload.size()), c.payload);
        expectResult(0);
        EXPECT_EQ(readData(1), std::string(1, '\0'));
        command(kCmdEndRead, {}, 0);
        EXPECT_EQ(log().at(log().size() - 2), c.logged);
    }
}

TEST_F(hostData, readSendsExactlyWhatTheLibraryGave) {
    std::string big(100000, 'q');
    big.back() = 'E';
    script("Read hello\\nworld\nRead 0123456789\nReadResult -2\nReadResult 0\nRead " + big +
           "\n"
           "Read \\x00\\xff\\r\\t\\\\\n");
    startReading();
    command(kCmdRead, {5}, 5);
    EXPECT_EQ(readData(5), "hello");  // cut to the size asked for
    command(kCmdRead, {100}, 10);
    EXPECT_EQ(readData(10), "0123456789");
    command(kCmdRead, {8}, -2);
    expectNoData();
    command(kCmdRead, {8}, 0);
    expectNoData();
    command(kCmdRead, {200000}, 100000);  // more than a pipe holds
    EXPECT_EQ(readData(100000), big);
    command(kCmdRead, {64}, 5);
    EXPECT_EQ(readData(5), std::string("\0\xff\r\t\\", 5));
    command(kCmdRead, {0}, 0);  // queue used up
    expectNoData();
    std::vector<std::string> calls = callsAfterNew();
    EXPECT_EQ(calls.back(), "Read 0") << "a Read for 0 bytes still calls the library";
    EXPECT_EQ(calls.at(1), "Read 5");
}

TEST_F(hostData, readOfImpossibleSizeAnswersMinusOne) {
    startReading();
    command(kCmdRead, {0x80000000u}, -1);
    expectNoData();
    EXPECT_EQ(callsAfterNew().back(), "StartRead 1 -") << "the library was not called";
}

TEST_F(hostData, dataSizesBeyondTheLimitAreAnsweredAsFailedAllocations) {
    const uint32_t tooMuch = static_cast<uint32_t>(kDataBytesMax) + 1;
    script("Read abc\nCtrl 7\n");
    startReading();
    command(kCmdRead, {tooMuch}, -1);
    command(kCmdRead, {0x7FFFFFFFu}, -1);
    expectNoData();
    command(kCmdRead, {static_cast<uint32_t>(kDataBytesMax)}, 3);  // the limit itself is served
    EXPECT_EQ(readData(3), "abc");
    command(kCmdEndRead, {}, 0);

    command(kCmdStartWrite, {}, 0);
    command(kCmdWrite, {tooMuch}, 0);
    command(kCmdWrite, {0x7FFFFFFFu}, 0);
    command(kCmdEndWrite, {}, 0);
    // Refused before its data are read: they stay for the next Ctrl.
    command(kCmdCtrl, {1, tooMuch}, -1);
    putData("ok");
    command(kCmdCtrl, {2, static_cast<uint32_t>(kDataBytesMax)}, 7);
    EXPECT_EQ(callsAfterNew(),
              (std::vector<std::string>{"StartRead 1 -", "Read " + std::to_string(kDataBytesMax), "EndRead",
                                        "StartWrite", "CanDataWriteRequest 2 0", "CanDataWriteRequest 2 0",
                                        "EndWrite", "Ctrl 2 2 6f6b"}));
}

TEST_F(hostData, writeGrantsThenHandsTheDataToTheLibrary) {
    startWriting();
    std::string job("ab\0\xff\n", 5);
    command(kCmdWrite, {5}, 5);
    putData(job);
    // The host takes one read of at most the grant; a shorter piece is fine.
    command(kCmdWrite, {10}, 10);
    putData("xyz");
    command(kCmdEndWrite, {}, 0);
    EXPECT_EQ(callsAfterNew(),
              (std::vector<std::string>{"StartWrite", "CanDataWriteRequest 2 0", "Write 5 616200ff0a",
                                        "CanDataWriteRequest 2 0", "Write 3 78797a", "EndWrite"}));
}

TEST_F(hostData, writeNotGrantedReadsNothing) {
    startWriting();
    script("CanDataWriteRequest 0\n");
    command(kCmdWrite, {5}, 0);
    script("");
    command(kCmdWrite, {0}, 0);            // a grant of nothing reads nothing either
    command(kCmdWrite, {0x80000000u}, 0);  // cannot be allocated
    // Nothing was taken from data-in: the next Ctrl gets these bytes.
    putData("CTRL");
    command(kCmdCtrl, {4, 4}, 0);
    std::vector<std::string> calls = callsAfterNew();
    EXPECT_EQ(calls.back(), "Ctrl 4 4 4354524c");
    for (const std::string &call : calls) EXPECT_NE(call.rfind("Write ", 0), 0u) << call;
}

TEST_F(hostData, writeWithWrongLengthOrStateIsRefused) {
    startSession();
    refused(kCmdWrite, {4});
    command(kCmdStartWrite, {}, 0);
    refused(kCmdWrite, {4, 4});
    command(kCmdWrite, {2}, 2);
    putData("ok");
    command(kCmdEndWrite, {}, 0);
    EXPECT_EQ(callsAfterNew().at(2), "Write 2 6f6b");
}

TEST_F(hostData, ctrlTakesItsDataAndAnswersTheLibraryResult) {
    startSession();
    script("Ctrl 5\n");
    send(kCmdCtrl, {9, 4});
    putData(std::string("\1\2\3\4", 4));
    expectResult(5);
    send(kCmdCtrl, {3, 0});
    expectResult(5);
    // Refused for its length: the control data stay on data-in.
    send(kCmdCtrl, {1});
    putData("zz");
    expectError();
    command(kCmdCtrl, {1, 2}, 5);
    command(kCmdCtrl, {1, 0x80000000u}, -1);  // cannot be allocated
    EXPECT_EQ(callsAfterNew(),
              (std::vector<std::string>{"Ctrl 9 4 01020304", "Ctrl 3 0 -", "Ctrl 1 2 7a7a"}));
}

TEST_F(hostData, unreadableDataInFailsCtrlAndHoldsWriteUntilASignal) {
    // The last --data-write-fd wins: a descriptor the host does not have.
    startWith(buildPath("host/bidihost-script"), {"--output-fd=41", "--input-fd=42", "--data-write-fd=999"});
    command(kCmdNew, {kProtocolVersion}, 0);
    command(kCmdCtrl, {1, 4}, -1);
    command(kCmdStartWrite, {}, 0);
    command(kCmdWrite, {4}, 4);
    // The data read failed: no reply beyond the grant, and no further command
    // runs until a signal has been caught.
    send(kCmdGetCap, {2});
    expectNoReply();
    waitBlocked(host.pid);
    ASSERT_EQ(kill(host.pid, SIGHUP), 0);
    expectResult(0);
    command(kCmdEndWrite, {}, 0);  // still writing
    EXPECT_EQ(callsAfterNew(),
              (std::vector<std::string>{"StartWrite", "CanDataWriteRequest 2 0", "GetCap 2", "EndWrite"}));
}
