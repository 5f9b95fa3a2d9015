// The reply side of quayd-spool: the attribute table's set and encode rules
// on a table of its own, and every status code of the status table as
// send_reply writes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "netprint/spool/ipp_reply.h"
#include "netprint/spool/ipp_request.h"
#include "tests/netprint/ipp_bytes.h"

namespace {

using nptest::be;
using nptest::ipp_attr;

std::string encoded(const MessageBuffer &msg) {
    return std::string(reinterpret_cast<const char *>(msg.data), msg.length);
}

// Two operation groups and a job group; "shared" stands in two of them.
AttributeTable make_table() {
    return {{
        {kTagOperation,
         {
             {0x44, "first", -1, {}},
             {0x41, "shared", -1, {}},
             {kTagEnd, "", -1, {}},
         }},
        {kTagJob,
         {
             {0x21, "Shared", -1, {}},
             {kTagEnd, "", -1, {}},
         }},
        {kTagOperation,
         {
             {0x42, "second", -1, {}},
             {kTagEnd, "", -1, {}},
         }},
        {kTagEnd, {}},
    }};
}

TEST(netprintAttrTable, SetAndEncode) {
    AttributeTable table = make_table();
    unsigned char bytes[64];
    MessageBuffer msg = {bytes, 0, sizeof bytes};

    // Every group holding the name gets the value, whatever the case of
    // the name; the value tags stay.
    attr_table_set(table, "SHARED", 3, "abc");
    attr_table_set(table, "not-in-table", 1, "x");
    EXPECT_EQ(table.groups[0].entries[1].length, 3);
    EXPECT_EQ(table.groups[0].entries[1].value, "abc");
    EXPECT_EQ(table.groups[1].entries[0].length, 3);
    EXPECT_EQ(table.groups[1].entries[0].value, "abc");
    EXPECT_EQ(table.groups[1].entries[0].value_tag, 0x21);

    // Both groups tagged 1 are encoded; entries without a value are left out.
    attr_table_set(table, "second", 0, nullptr);
    EXPECT_EQ(attr_table_encode_group(table, kTagOperation, msg), 0);
    EXPECT_EQ(encoded(msg), "\x01" + ipp_attr(0x41, "shared", "abc") + "\x01" + ipp_attr(0x42, "second", ""));

    msg.length = 0;
    attr_table_set(table, "shared", -1, "ignored");
    EXPECT_EQ(table.groups[0].entries[1].length, -1);
    EXPECT_EQ(table.groups[0].entries[1].value, "");
    EXPECT_EQ(attr_table_encode_group(table, kTagJob, msg), 0);
    EXPECT_EQ(encoded(msg), std::string("\x02", 1));
    EXPECT_EQ(attr_table_encode_group(table, kTagEnd, msg), 0);
    EXPECT_EQ(encoded(msg), std::string("\x02\x03", 2));

    attr_table_clear(table);
    EXPECT_EQ(table.groups[2].entries[0].length, -1);
    msg.length = 0;
    attr_table_encode_group(table, kTagOperation, msg);
    EXPECT_EQ(encoded(msg), std::string("\x01\x01", 2));
}

class netprintIppReply : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(process_start(), 0); }
    void TearDown() override { process_end(); }

    // The IPP body of the reply that send_reply writes for `status` to a
    // request of version 1.1 with request-id 0x0A0B0C0D.
    std::string reply_body(int operation, int status) {
        std::memcpy(message_buffer().data, "\x01\x01\x00\x09\x0a\x0b\x0c\x0d", 8);
        message_buffer().length = 8;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(send_reply(fds[1], operation, status), 0);
        close(fds[1]);
        std::string reply;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        std::size_t end = reply.find("\r\n\r\n");
        return end == std::string::npos ? "" : reply.substr(end + 4);
    }
};

TEST_F(netprintIppReply, StatusTable) {
    const struct {
        int status;  // asked for
        int sent;    // carried by the reply
        const char *message;
    } cases[] = {
        {0x0000, 0x0000, "successful-ok"},
        {0x0001, 0x0001, "successful-ok-ignored-or-substituted-attributes"},
        {0x0002, 0x0002, "successful-ok-conflicting-attributes"},
        {0x0400, 0x0400, "client-error-bad-request"},
        {0x0401, 0x0401, "client-error-forbidden"},
        {0x0404, 0x0404, "client-error-not-possible"},
        {0x0406, 0x0406, "client-error-not-found"},
        {0x0500, 0x0500, "server-error-internal-error"},
        {0x0501, 0x0501, "server-error-operation-not-supported"},
        {0x0502, 0x0502, "server-error-service-unavailable"},
        {0x0504, 0x0504, "server-error-device-error"},
        {0x0505, 0x0505, "server-error-temporary-error"},
        {0x0506, 0x0506, "server-error-not-accepting-jobs"},
        {0x0507, 0x0507, "server-error-busy"},
        {0x0508, 0x0508, "server-error-job-canceled"},
        // Codes the table does not hold.
        {0x0003, 0x0500, "server-error-internal-error"},
        {0x0402, 0x0500, "server-error-internal-error"},
        {0x0503, 0x0500, "server-error-internal-error"},
        {-1, 0x0500, "server-error-internal-error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(reply_body(kOpGetJobAttributes, c.status),
                  be(0x0101, 2) + be(c.sent, 2) + be(0x0A0B0C0D, 4) + "\x01" +
                      ipp_attr(0x47, "attributes-charset", "utf-8") +
                      ipp_attr(0x48, "attributes-natural-language", "en") +
                      ipp_attr(0x41, "status-message", c.message) + "\x03");
    }
}

// A failing write ends the reply: nothing more is written and the result
// is -1.
TEST_F(netprintIppReply, WriteFailure) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(send_reply(fds[1], kOpGetPrinterAttributes, kStatusOk), -1);
    close(fds[1]);
}

}  // namespace
