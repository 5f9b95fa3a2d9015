// Request intake of quayd-spool: the HTTP header and the attribute section,
// read from a pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "netprint/spool/ipp_request.h"
#include "tests/netprint/ipp_bytes.h"

namespace {

using nptest::ipp_attr;

// Each test gets a fresh process_start and ends with process_end, so the request table, message
// buffer and printer name are whatever the test's own reads left there.
class netprintIppRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(process_start(), 0); }
    // Only the read end can still be open here, because input always closes the write end at once.
    void TearDown() override {
        if (fds_[0] >= 0) close(fds_[0]);
        process_end();
    }
    // A pipe holding `input`, closed for writing; its read end.
    int input(const std::string &bytes) {
        // Tests that call input several times close the previous read end first, so only one pipe
        // is held at a time.
        if (fds_[0] >= 0) close(fds_[0]);
        EXPECT_EQ(pipe(fds_), 0);
        // The whole input is written before anything reads it, so it must fit in the pipe's buffer
        // or this write blocks. Closing the write end afterwards lets the reader see end of input
        // right after the bytes.
        EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds_[1]);
        return fds_[0];
    }
    const AttributeEntry &entry(int group, int index) { return request_table().groups[group].entries[index]; }

    int fds_[2] = {-1, -1};
};

// IPP version 1.1, operation 0x000B and request-id 7: the eight bytes that follow the HTTP header
// in each case.
const std::string kIppHeader = std::string("\x01\x01\x00\x0b\x00\x00\x00\x07", 8);

struct HeaderCase {
    const char *what;
    std::string header;
    int result;
    const char *printer;  // nullptr: no POST line, name not checked
};

// The result is the Content-Length, 0 when none is usable, and -1 on rejection. Lengths and forms
// follow the cases: "Content-Length:44" without a space gives 0, "  +31" gives 31, and 2147483647
// is the largest accepted. A header line of "X: " plus 4090 characters, 4093 before its CRLF, is
// accepted, while one character more is rejected. In the case with the Content-Type before the
// POST line, that line is ignored, so the request has no IPP type and gives -1, yet lp1 is still
// taken as the printer.
TEST_F(netprintIppRequest, HttpHeaderTable) {
    const std::string ct = "Content-Type: application/ipp\r\n";
    const HeaderCase cases[] = {
        {"printer from the target", "POST /printers/lp1 HTTP/1.1\r\n" + ct + "Content-Length: 20\r\n\r\n", 20,
         "lp1"},
        {"target ending in a slash", "POST / HTTP/1.1\r\n" + ct + "Content-Length: 9\r\n\r\n", 9, ""},
        {"target without a slash", "POST lp2 HTTP/1.1\r\n" + ct + "\r\n", 0, "lp2"},
        {"target without a space keeps its line end", "POST /a/lp3\r\n" + ct + "\r\n", 0, "lp3\r\n"},
        {"line feeds alone",
         "POST /lp1 HTTP/1.1\n" + std::string("Content-Type: application/ipp\n") + "Content-Length: 12\n\n",
         12, "lp1"},
        {"content type ignoring case, with a parameter",
         "POST /lp1 HTTP/1.1\r\ncontent-type: APPLICATION/IPP; charset=x\r\ncontent-length:  +31\r\n\r\n", 31,
         "lp1"},
        {"no Content-Length", "POST /lp1 HTTP/1.1\r\n" + ct + "\r\n", 0, "lp1"},
        {"Content-Length without its space", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length:44\r\n\r\n", 0,
         "lp1"},
        {"Content-Length without digits", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: x\r\n\r\n", 0,
         "lp1"},
        {"header lines before POST are ignored", ct + "POST /lp1 HTTP/1.1\r\n\r\n", -1, "lp1"},
        {"a lower-case post is not POST", "post /lp1 HTTP/1.1\r\n" + ct + "\r\n", -1, nullptr},
        {"GET", "GET /lp1 HTTP/1.1\r\n" + ct + "\r\n", -1, nullptr},
        {"POST of another type",
         "POST /lp1 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n", -1, "lp1"},
        {"negative Content-Length", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: -5\r\n\r\n", -1, "lp1"},
        {"absurd Content-Length",
         "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: 99999999999999999999\r\n\r\n", -1, "lp1"},
        {"Content-Length just past an int",
         "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: 2147483648\r\n\r\n", -1, "lp1"},
        {"largest Content-Length", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: 2147483647\r\n\r\n",
         2147483647, "lp1"},
        {"header line longer than the line buffer",
         "POST /lp1 HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n" + ct + "\r\n", -1, "lp1"},
        {"longest header line that fits",
         "POST /lp1 HTTP/1.1\r\nX: " + std::string(4094 - 4, 'a') + "\r\n" + ct + "Content-Length: 8\r\n\r\n",
         8, "lp1"},
        {"one character more than fits",
         "POST /lp1 HTTP/1.1\r\nX: " + std::string(4094 - 3, 'a') + "\r\n" + ct + "Content-Length: 8\r\n\r\n",
         -1, "lp1"},
        {"input ends inside a line", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Len", -1, "lp1"},
        {"input ends before the blank line", "POST /lp1 HTTP/1.1\r\n" + ct, -1, "lp1"},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The IPP header follows each HTTP header so that a successful read can also take its
        // eight bytes, which the checks below compare.
        int in = input(c.header + kIppHeader);
        EXPECT_EQ(http_read_request_header(in, -1), c.result);
        if (c.printer) {
            EXPECT_STREQ(printer_name(), c.printer);
        }
        // On success the eight IPP header bytes are also read into the message buffer, and nothing
        // past them is read.
        if (c.result >= 0) {
            EXPECT_EQ(message_buffer().length, 8u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(message_buffer().data), 8), kIppHeader);
        }
    }
}

// Only two of the eight IPP header bytes follow the blank line, so the header read fails.
TEST_F(netprintIppRequest, IppHeaderCutShort) {
    int in = input("POST /lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\n\r\n\x01\x01");
    EXPECT_EQ(http_read_request_header(in, -1), -1);
}

// Content-Length 11 is not obeyed: 8 header bytes plus "\x01\x03" are consumed, reading stops at
// the end tag, and exactly the four bytes "rest" stay in the pipe.
TEST_F(netprintIppRequest, HeaderLeavesTheBodyUnread) {
    int in = input("POST /lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: 11\r\n\r\n" +
                   kIppHeader + "\x01\x03" + "rest");
    ASSERT_EQ(http_read_request_header(in, -1), 11);
    EXPECT_EQ(ipp_read_attributes(in), 2);
    char rest[8] = {};
    EXPECT_EQ(read(in, rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "rest");
}

// Names match the table regardless of case, as "COPIES" and "Job-Name" show. An additional value,
// with an empty name, is not stored, and an unknown name is dropped. The attributes after the 0x80
// delimiter still land in table group 0.
TEST_F(netprintIppRequest, AttributesAreStoredAndCounted) {
    const std::string section =
        std::string("\x01", 1) + ipp_attr(0x47, "attributes-charset", "utf-8") +
        ipp_attr(0x45, "printer-uri", "ipp://h/lp1") + ipp_attr(0x45, "", "ipp://h/second-value") +
        ipp_attr(0x44, "unknown-attribute", "dropped") + std::string("\x02", 1) +
        ipp_attr(0x21, "COPIES", std::string("\0\0\0\x05", 4)) + std::string("\x80", 1) +
        ipp_attr(0x42, "job-name", "first") + ipp_attr(0x42, "Job-Name", "") +
        ipp_attr(0x42, "document-format", "") + ipp_attr(0x42, "requesting-user-name", "u") +
        std::string("\x03", 1) + "after";
    int in = input(section);
    // The count covers everything up to and including the end tag; the five bytes "after" stay
    // unread.
    EXPECT_EQ(ipp_read_attributes(in), static_cast<int>(section.size() - 5));
    const struct {
        int group, index;
        int length;
        std::string value;
    } expected[] = {
        {0, 0, 5, "utf-8"},
        {0, 1, -1, ""},             // natural language not sent
        {0, 2, 11, "ipp://h/lp1"},  // the first value only
        {0, 3, 1, "u"},
        {0, 4, 0, ""},  // replaced by the empty value
        {0, 5, 0, ""},
        {1, 0, 4, std::string("\0\0\0\x05", 4)},
    };
    for (const auto &e : expected) {
        const AttributeEntry &a = entry(e.group, e.index);
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.length, e.length);
        EXPECT_EQ(a.value, e.value);
    }
    EXPECT_EQ(entry(1, 0).value_tag, 0x21);
}

// The count is every byte consumed. With a 4095-byte name it is 2 tags + 5 (value tag and two
// 2-byte lengths) + 4095 + 1 = 4103. Names and values of 4096 bytes or more fail, as does any
// input ending before the end tag, the empty one included.
TEST_F(netprintIppRequest, AttributeSectionLimits) {
    const struct {
        const char *what;
        std::string section;
        int result;
    } cases[] = {
        {"operation tag and end tag", "\x01\x03", 2},
        {"end tag alone", "\x03", 1},
        {"delimiter tags of one byte each", "\x01\x02\x0f\x80\xff\x03", 6},
        {"name of 4095 bytes", "\x01" + ipp_attr(0x44, std::string(4095, 'n'), "v") + "\x03",
         2 + 5 + 4095 + 1},
        {"value of 4095 bytes", "\x01" + ipp_attr(0x44, "n", std::string(4095, 'v')) + "\x03",
         2 + 5 + 1 + 4095},
        {"name of 4096 bytes", "\x01" + ipp_attr(0x44, std::string(4096, 'n'), "v") + "\x03", -1},
        {"value of 5000 bytes", "\x01" + ipp_attr(0x44, "n", std::string(5000, 'v')) + "\x03", -1},
        {"no end tag", "\x01" + ipp_attr(0x44, "n", "v"), -1},
        {"value cut short", "\x01" + ipp_attr(0x44, "n", "value").substr(0, 8), -1},
        {"name length cut short", std::string("\x01\x44\x00", 3), -1},
        {"empty input", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ipp_read_attributes(input(c.section)), c.result);
    }
}

// The first request sets attributes-charset (length 5, "utf-8"). Because reading stops at its end
// tag, the pipe is left right at the second POST. Reading that header resets the entry to -1
// before any attribute is read.
TEST_F(netprintIppRequest, EachHeaderClearsTheRequestTable) {
    int in = input(nptest::http_post("/lp1", nptest::ipp_request(0x0b, 1)) +
                   "POST /lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: 10\r\n\r\n" +
                   kIppHeader + "\x01\x03");
    ASSERT_GT(http_read_request_header(in, -1), 0);
    ASSERT_GT(ipp_read_attributes(in), 0);
    EXPECT_EQ(entry(0, 0).length, 5);
    // 10 is the eight IPP header bytes plus "\x01\x03".
    ASSERT_EQ(http_read_request_header(in, -1), 10);
    EXPECT_EQ(entry(0, 0).length, -1);
}

}  // namespace
