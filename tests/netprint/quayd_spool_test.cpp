// quayd-spool run as quayd runs it, with a connected socket on its standard
// input and output: byte-exact replies, stored jobs, refused and malformed
// requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::be;
using nptest::http_post;
using nptest::HttpReply;
using nptest::ipp_attr;
using nptest::ipp_request;
using nptest::SpoolProcess;

const std::string kPrinterDir = "/var/spool/quayd/lp1";
const std::string kList = kPrinterDir + "/quayd-job-list";

// The operation group every reply carries.
std::string operation_group(const std::string &status_message) {
    return "\x01" + ipp_attr(0x47, "attributes-charset", "utf-8") +
           ipp_attr(0x48, "attributes-natural-language", "en") +
           ipp_attr(0x41, "status-message", status_message);
}

// Lays out a whole reply body: 2-byte version, 2-byte status, 4-byte request id, all big-endian,
// then the groups and a closing 0x03 byte, so a body's first 8 bytes are always version, status
// and id.
std::string reply_body(int version, int status, uint32_t request_id, const std::string &groups) {
    return be(version, 2) + be(status, 2) + be(request_id, 4) + groups + "\x03";
}

// The extra group a 0x000B request gets in its reply; it adds 194 bytes, taking the 104-byte
// success body to the 298 bytes the tests expect.
std::string printer_group() {
    return "\x04" + ipp_attr(0x33, "copies-supported", be(1, 4) + be(9999, 4)) +
           ipp_attr(0x47, "charset-supported", "utf-8") + ipp_attr(0x23, "printer-state", be(3, 4)) +
           ipp_attr(0x44, "printer-state-reasons", "none") +
           ipp_attr(0x22, "printer-is-accepting-jobs", "\x01") +
           ipp_attr(0x49, "document-format-supported", "application/octet-stream");
}

// Checks the reply head and body size together, so a correct body with a wrong Content-Length
// still fails.
void expect_head(const HttpReply &r, std::size_t length) {
    // regex_match must match the whole head, so these four lines in this order are the only ones
    // allowed, and the Date line must have the HTTP date form in GMT. Group 1 is the weekday
    // alternation and group 2 holds the Content-Length digits.
    static const std::regex kHead(
        "HTTP/1\\.1 200 OK\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
        "Content-Type: application/ipp\r\n"
        "Content-Length: ([0-9]+)\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.head, m, kHead)) << r.head;
    // Index 2 because index 1 is the weekday group; comparing as strings also rejects a length
    // with leading zeros.
    EXPECT_EQ(m[2].str(), std::to_string(length));
    EXPECT_EQ(r.body.size(), length);
}

// SetUp runs once for each test, so a loop of cases inside one test shares the spool directory and
// configuration file it creates.
class netprintQuaydSpool : public ::testing::Test {
protected:
    void SetUp() override {
        // The printer directory under here is not made in SetUp; tests check whether the program
        // creates it.
        ASSERT_EQ(mkdir("/var/spool/quayd", 0700), 0);
        // Default configuration: lp1 has a device path and extra words, plain has none. Tests that
        // need another file rewrite or remove it.
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf",
                                       "lp1 /dev/usb/lp0 A4 office\nplain queue-b second floor\n"));
    }
};

TEST_F(netprintQuaydSpool, GetPrinterAttributesByteExact) {
    SpoolProcess p;
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x000B, 0x01020304))));
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    // 298 = 8-byte header + operation group + 194-byte printer group + end byte, with
    // "successful-ok" giving the 104-byte base.
    expect_head(r, 298);
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 0x01020304, operation_group("successful-ok") + printer_group()));
    // Every completed run in these tests is expected to end with status 255.
    EXPECT_EQ(p.finish(), 255);
}

TEST_F(netprintQuaydSpool, RepliesOnOneConnection) {
    SpoolProcess p;
    // Each row is sent with the next request id on one connection, so a wrong reply to any row
    // shows up before the later rows.
    const struct {
        int operation;
        std::string extra;  // request data after the attribute section
        int status;
        std::string groups;
        std::size_t length;
    } cases[] = {
        {0x0009, "", 0, operation_group("successful-ok"), 104},
        {0x0008, std::string(10000, 'z'), 0x0501, operation_group("server-error-operation-not-supported"),
         127},
        {0x000B, "", 0, operation_group("successful-ok") + printer_group(), 298},
        {0x000B, "", 0, operation_group("successful-ok") + printer_group(), 298},
        {0x4001, "junk", 0x0501, operation_group("server-error-operation-not-supported"), 127},
        {0x0009, "ignored", 0, operation_group("successful-ok"), 104},
    };
    // Pre-incremented in the send, so the ids used are 101 to 106 and reply_body below sees the
    // same value.
    uint32_t id = 100;
    std::string previous_gpa;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operation);
        ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(c.operation, ++id, "", c.extra))));
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        expect_head(r, c.length);
        EXPECT_EQ(r.body, reply_body(0x0101, c.status, id, c.groups));
        // Everything from byte 8 on, after version, status and id, must be identical for every
        // 0x000B reply, so no reply carries state from an earlier request on the connection.
        if (c.operation == 0x000B) {
            if (!previous_gpa.empty()) {
                EXPECT_EQ(r.body.substr(8), previous_gpa);
            }
            previous_gpa = r.body.substr(8);
        }
    }
    // None of these operations stores a job, so the printer's spool directory must not have been
    // created.
    EXPECT_FALSE(nptest::exists(kPrinterDir));
    EXPECT_EQ(p.finish(), 255);
}

TEST_F(netprintQuaydSpool, VersionAndRequestIdAreEchoed) {
    SpoolProcess p;
    const struct {
        int version;
        uint32_t id;
    } cases[] = {{0x0101, 0}, {0x0200, 0xFFFFFFFF}, {0x0100, 0x80000001}, {0xFFFF, 0x00FF00FF}};
    for (const auto &c : cases) {
        ASSERT_TRUE(p.send(http_post("/lp1", ipp_request(0x0009, c.id, "", "", c.version))));
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        EXPECT_EQ(r.body.substr(0, 8), be(c.version, 2) + be(0, 2) + be(c.id, 4));
    }
}

TEST_F(netprintQuaydSpool, PrintJobIsStoredAndListed) {
    std::string document;
    // 300000 varied bytes, including NUL and line-end bytes, so storage must be byte-exact and not
    // text-based.
    for (int i = 0; i < 300000; ++i) document += static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
    SpoolProcess p;
    const std::string job_attrs =
        ipp_attr(0x42, "job-name", "report") + std::string("\x02", 1) + ipp_attr(0x21, "copies", be(2, 4));
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x0002, 77, job_attrs, document))));
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    expect_head(r, 104);
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 77, operation_group("successful-ok")));

    // An empty document on the same connection is stored and listed too.
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x0002, 78))));
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 78, operation_group("successful-ok")));
    EXPECT_EQ(p.finish(), 255);

    // The job list holds one stored file path per line, in the order the jobs arrived.
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(nptest::read_file(jobs[0]), document);
    EXPECT_TRUE(nptest::exists(jobs[1]));
    EXPECT_EQ(nptest::read_file(jobs[1]), "");
    // rfind with position 0 matches only at the start, so this checks the first job's file lies
    // directly under the printer's directory.
    EXPECT_EQ(jobs[0].rfind(kPrinterDir + "/", 0), 0u);
    // Exactly two job files plus quayd-job-list and its lock file: no temporary or leftover files
    // remain.
    EXPECT_EQ(nptest::list_dir(kPrinterDir).size(), 4u);  // two documents, list, lock
}

// A Print-Job that is not stored is answered with its failure, and the
// connection goes on as after a stored one: the next request is served.
void expect_refused(SpoolProcess &p, uint32_t id, int status, const char *message) {
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    // With "successful-ok" taking 13 bytes of the 104, a refusal body is 91 bytes plus its
    // message; for "client-error-not-found" that is 91 + 22 = 113.
    expect_head(r, 104 - 13 + std::strlen(message));
    // The refusal must not announce a close, because the connection is expected to carry on to the
    // next request.
    EXPECT_EQ(r.head.find("Connection: close"), std::string::npos);
    EXPECT_EQ(r.body, reply_body(0x0101, status, id, operation_group(message)));
    // The id after the refused one proves the refused request's body was consumed exactly and the
    // stream is still in step.
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x0009, id + 1))));
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body, reply_body(0x0101, 0, id + 1, operation_group("successful-ok")));
    // Closing the client's write side ends input; the program must then exit without sending
    // anything further.
    p.shut_write();
    EXPECT_TRUE(p.closed_without_reply());
    EXPECT_EQ(p.finish(), 255);
}

// Each case has a target or configuration in which lp1-style lookup finds no entry with a device
// path, covering a path-less entry, an unknown name, a case-differing name, an empty name, a
// malformed earlier line and no file at all.
TEST_F(netprintQuaydSpool, PrintJobsForNoPathEntryAreNotFound) {
    const struct {
        const char *what;
        std::string target;
        const char *conf;  // nullptr: no configuration file
    } cases[] = {
        {"plain entry", "/printers/plain", "lp1 /dev/usb/lp0 A4\nplain queue-b\n"},
        {"unknown printer", "/printers/lp9", "lp1 /dev/usb/lp0 A4\n"},
        {"name in other letters", "/printers/LP1", "lp1 /dev/usb/lp0 A4\n"},
        {"empty printer name", "/", "lp1 /dev/usb/lp0 A4\n"},
        {"malformed line before the printer", "/printers/lp1", "x q\n\nlp1 /dev/usb/lp0 A4\n"},
        {"no configuration file", "/printers/lp1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp's configuration is replaced for each case, and the file is removed for the nullptr
        // case.
        if (c.conf) {
            ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", c.conf));
        } else {
            unlink("/etc/quayd.conf");
        }
        SpoolProcess p;
        // The document is larger than the socket takes at once: it is read
        // to its end before the answer.
        ASSERT_TRUE(p.send(http_post(c.target, ipp_request(0x0002, 5, "", std::string(1 << 20, 'd')))));
        expect_refused(p, 5, 0x0406, "client-error-not-found");
        // A refused job creates nothing: no printer directory under the spool root, and nothing
        // else beside it in /var/spool.
        EXPECT_TRUE(nptest::list_dir("/var/spool/quayd").empty());
        EXPECT_EQ(nptest::list_dir("/var/spool"), std::vector<std::string>{"quayd"});
    }
}

// Data that ends early has nobody to answer, and its document does not stay.
TEST_F(netprintQuaydSpool, DocumentEndingEarlyLeavesNoFile) {
    SpoolProcess p;
    std::string request = http_post("/printers/lp1", ipp_request(0x0002, 5, "", std::string(1000, 'd')));
    // Sends everything but the last 400 of the 1000 document bytes, so the headers and attributes
    // arrive and only the document is short.
    ASSERT_TRUE(p.send(request.substr(0, request.size() - 400)));
    p.shut_write();
    EXPECT_TRUE(p.closed_without_reply());
    EXPECT_EQ(p.finish(), 255);
    // The directory was created for the job, but the partial document file must have been removed.
    EXPECT_TRUE(nptest::exists(kPrinterDir));
    EXPECT_EQ(nptest::list_dir(kPrinterDir), std::vector<std::string>{});
}

// A document whose job list cannot take it would never print: the job is
// answered as failed, its file removed, and the planted link not followed.
TEST_F(netprintQuaydSpool, UnlistableJobIsAnsweredAsFailed) {
    // The printer directory exists before the run so that the job list path can be planted as a
    // symbolic link.
    ASSERT_EQ(mkdir(kPrinterDir.c_str(), 0700), 0);
    ASSERT_TRUE(nptest::write_file("/var/spool/victim", "precious\n"));
    ASSERT_EQ(symlink("/var/spool/victim", kList.c_str()), 0);
    SpoolProcess p;
    ASSERT_TRUE(p.send(http_post("/printers/lp1", ipp_request(0x0002, 5, "", "document"))));
    expect_refused(p, 5, 0x0500, "server-error-internal-error");
    EXPECT_EQ(nptest::read_file("/var/spool/victim"), "precious\n");
    // Only the planted link and the lock file remain; the job's document file is gone.
    EXPECT_EQ(nptest::list_dir(kPrinterDir),
              (std::vector<std::string>{"quayd-job-list", "quayd-job-list.lock"}));
}

// Requests that end the connection without a reply; a Get-Job-Attributes in
// front shows the connection was working.
TEST_F(netprintQuaydSpool, MalformedRequestsCloseWithoutReply) {
    // Sent and answered first in every case, so a missing reply afterwards is due to the malformed
    // request alone.
    const std::string ok = http_post("/lp1", ipp_request(0x0009, 1));
    const std::string body = ipp_request(0x000B, 2);
    const std::string ct = "Content-Type: application/ipp\r\n";
    const struct {
        const char *what;
        std::string request;
    } cases[] = {
        {"GET", "GET /printers/lp1 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST of another type", "POST /lp1 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body},
        {"header line longer than the line buffer",
         "POST /lp1 HTTP/1.1\r\nCookie: " + std::string(8000, 'c') + "\r\n" + ct + "\r\n" + body},
        {"negative Content-Length", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: -100\r\n\r\n" + body},
        {"absurd Content-Length",
         "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: 184467440737095516160\r\n\r\n" + body},
        {"attribute name over 4095 bytes",
         http_post("/lp1", ipp_request(0x000B, 2, ipp_attr(0x44, std::string(4096, 'n'), "v")))},
        {"attribute value over 4095 bytes",
         http_post("/lp1", ipp_request(0x000B, 2, ipp_attr(0x44, "n", std::string(5000, 'v'))))},
        {"attribute section longer than the Content-Length, then Print-Job",
         "POST /printers/lp1 HTTP/1.1\r\n" + ct + "Content-Length: 12\r\n\r\n" +
             ipp_request(0x0002, 2, "", "document")},
        {"request data cut short", "POST /lp1 HTTP/1.1\r\n" + ct + "Content-Length: 5000\r\n\r\n" + body},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpoolProcess p;
        ASSERT_TRUE(p.send(ok));
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        ASSERT_TRUE(p.send(c.request));
        p.shut_write();
        EXPECT_TRUE(p.closed_without_reply());
        EXPECT_EQ(p.finish(), 255);
    }
    // Across all cases, including the Print-Job one, no printer directory was created.
    EXPECT_FALSE(nptest::exists(kPrinterDir));
}

TEST_F(netprintQuaydSpool, RequestsWithoutALengthGetNoReply) {
    SpoolProcess p;
    // Eight IPP header bytes: version 0x0101, operation 0x000B, request id 9, the same layout be()
    // builds elsewhere.
    const std::string header = std::string("\x01\x01\x00\x0b\x00\x00\x00\x09", 8);
    // No Content-Length, then Content-Length 0: each reads the 8-byte IPP
    // header and nothing else, and the next request is served.
    ASSERT_TRUE(
        p.send("POST /lp1 HTTP/1.1\nContent-Type: application/ipp\n\n" + header +
               "POST /lp1 HTTP/1.1\r\ncontent-type: application/IPP; x=y\r\nContent-Length: 0\r\n\r\n" +
               header + http_post("/lp1", ipp_request(0x0009, 3))));
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 3, operation_group("successful-ok")));
    p.shut_write();
    EXPECT_TRUE(p.closed_without_reply());
}

// Requests that arrive in pieces, cut inside a header line, the IPP header,
// an attribute name and the document, are read whole.
TEST_F(netprintQuaydSpool, RequestsArrivingInPieces) {
    SpoolProcess p;
    const std::string gpa = http_post("/printers/lp1", ipp_request(0x000B, 9));
    const std::string job = http_post("/printers/lp1", ipp_request(0x0002, 10, "", "0123456789"));
    const std::string both = gpa + job;
    // Cut points in increasing order: inside the request line, inside a header line, 2 bytes into
    // the 8-byte IPP header, after "attr" in an attribute name, 5 bytes into the second request,
    // and with the last 4 document bytes held back.
    const std::size_t cuts[] = {3,
                                40,
                                gpa.find("\r\n\r\n") + 6,
                                gpa.find("attributes-n") + 4,
                                gpa.size() + 5,
                                both.size() - 4,
                                both.size()};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        ASSERT_TRUE(p.send(both.substr(from, cut - from)));
        from = cut;
        // The 20 ms pause lets each piece arrive on its own instead of being merged with the next.
        usleep(20000);
    }
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 9, operation_group("successful-ok") + printer_group()));
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 10, operation_group("successful-ok")));
    EXPECT_EQ(p.finish(), 255);
    // Only the 10-byte document's job is listed; the 0x000B request stores nothing.
    auto jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(nptest::read_file(jobs[0]), "0123456789");
}

// The IPP header alone, with no attribute section, is answered however the
// body is framed, and the connection serves the next request.
TEST_F(netprintQuaydSpool, HeaderOnlyRequestIsAnswered) {
    // An 8-byte body with no attribute section and no end byte: version 0x0101, operation 0x000B,
    // request id 42.
    const std::string header = be(0x0101, 2) + be(0x000B, 2) + be(42, 4);
    const std::string next = http_post("/lp1", ipp_request(0x000B, 43));
    const struct {
        const char *framing;
        std::string request;
    } rows[] = {
        {"Content-Length 8",
         "POST /lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: 8\r\n\r\n" + header},
        {"one chunk", nptest::http_post_chunked("/lp1", header, {})},
        {"chunks of 3 and 5, with a trailer", nptest::http_post_chunked("/lp1", header, {3}, "", "T: 1\r\n")},
    };
    for (const auto &row : rows) {
        SpoolProcess p;
        // The next request is sent in the same write, so the first body must end exactly after its
        // 8 bytes for id 43 to be read correctly.
        ASSERT_TRUE(p.send(row.request + next)) << row.framing;
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r)) << row.framing;
        // Even without attributes in the request, the full 298-byte reply is returned.
        EXPECT_EQ(r.body.size(), 298u) << row.framing;
        EXPECT_EQ(r.body.substr(0, 8), be(0x0101, 2) + be(0, 2) + be(42, 4)) << row.framing;
        ASSERT_TRUE(p.read_reply(&r)) << row.framing;
        EXPECT_EQ(r.body.substr(0, 8), be(0x0101, 2) + be(0, 2) + be(43, 4)) << row.framing;
        EXPECT_EQ(p.finish(), 255) << row.framing;
    }
}

TEST_F(netprintQuaydSpool, ClientGoneBeforeTheReply) {
    SpoolProcess p;
    // The request is not read back before finish.
    ASSERT_TRUE(p.send(http_post("/lp1", ipp_request(0x000B, 1))));
    // The program sees its reply write fail and ends as usual.
    EXPECT_EQ(p.finish(), 255);
}

}  // namespace

namespace {

using nptest::http_post_chunked;

// A Print-Job body with one attribute, job-name "chunky", followed by the document.
std::string job_body(uint32_t id, const std::string &document) {
    return ipp_request(0x0002, id, ipp_attr(0x42, "job-name", "chunky"), document);
}

// For the first 256 bytes, i >> 8 is 0 and 131 is odd, so each byte value appears exactly once,
// NUL, CR and LF included. Later bytes keep varying through the XOR.
std::string binary_document(std::size_t size) {
    std::string d;
    for (std::size_t i = 0; i < size; ++i) d += static_cast<char>((i * 131u) ^ (i >> 8));
    return d;
}

// Chunked bodies are decoded through the same intake: the job is stored
// byte for byte, and the request pipelined behind it is served, so the body
// ended exactly at its last chunk and trailers.
TEST_F(netprintQuaydSpool, ChunkedPrintJobsAreStored) {
    const std::string doc = binary_document(200000);
    const std::string small = "0123456789";
    const std::string body = job_body(7, doc);
    // Three bytes into "job-name", so a chunk boundary can fall inside an attribute name.
    const std::size_t in_attr = body.find("job-name") + 3;
    std::vector<std::size_t> every_byte;
    // Cut points 1 through size - 1, so every byte of the small request becomes its own chunk.
    for (std::size_t i = 1; i < job_body(7, small).size(); ++i) every_byte.push_back(i);
    const struct {
        const char *what;
        std::string request;
        std::string document;
    } cases[] = {
        {"one chunk", http_post_chunked("/printers/lp1", body, {}), doc},
        {"cuts inside the IPP header and inside an attribute",
         http_post_chunked("/printers/lp1", body, {3, 9, in_attr, in_attr + 9, body.size() - doc.size() + 1}),
         doc},
        {"one byte a chunk", http_post_chunked("/printers/lp1", job_body(7, small), every_byte), small},
        {"chunk extensions", http_post_chunked("/printers/lp1", body, {5, 70000}, ";name=value;flag"), doc},
        {"extension after blanks", http_post_chunked("/printers/lp1", body, {100}, " \t;x=\"a;b\""), doc},
        {"trailers after the zero-size last chunk",
         http_post_chunked("/printers/lp1", body, {4096}, "", "X-Checksum: 1234\r\nX-Other: y\r\n"), doc},
        {"extension and trailers on the last chunk",
         http_post_chunked("/printers/lp1", body, {}, ";last", "Expires: never\r\n"), doc},
        {"a Content-Length beside it does not count",
         http_post_chunked("/printers/lp1", body, {}, "", "", "Content-Length: 3\r\n"), doc},
        {"upper-case hex, leading zeros, line feeds alone",
         "POST /printers/lp1 HTTP/1.1\nContent-Type: application/ipp\ntransfer-encoding: Chunked\n\n"
         "000A\n" +
             job_body(7, small).substr(0, 10) + "\n00" +
             [&] {
                 std::string rest = job_body(7, small).substr(10);
                 static const char kHex[] = "0123456789ABCDEF";
                 // Writes the rest's size as two upper-case hex digits after the "00" already
                 // sent, so the size line has leading zeros; this holds only while the rest is
                 // under 256 bytes.
                 return std::string(1, kHex[rest.size() / 16]) + kHex[rest.size() % 16] + "\r\n" + rest;
             }() +
             "\r\n00000\n\n",
         small},
        {"empty document", http_post_chunked("/printers/lp1", job_body(7, ""), {2}), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The printer directory persists across cases, so the list is removed so that each case's
        // check sees only its own job.
        unlink(kList.c_str());
        SpoolProcess p;
        // The pipelined request with id 8 is served only if the chunked body ended exactly after
        // its last chunk and trailers.
        ASSERT_TRUE(p.send(c.request + http_post("/printers/lp1", ipp_request(0x0009, 8))));
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        expect_head(r, 104);
        // The reply to a chunked request is framed with Content-Length like any other, hence the
        // same 104-byte head.
        EXPECT_EQ(r.body, reply_body(0x0101, 0, 7, operation_group("successful-ok")));
        ASSERT_TRUE(p.read_reply(&r));
        EXPECT_EQ(r.body, reply_body(0x0101, 0, 8, operation_group("successful-ok")));
        EXPECT_EQ(p.finish(), 255);
        auto jobs = nptest::read_lines(kList);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_TRUE(nptest::read_file(jobs[0]) == c.document);
    }
}

TEST_F(netprintQuaydSpool, ChunkedOtherOperationsAreAnswered) {
    SpoolProcess p;
    const std::string gpa = ipp_request(0x000B, 21);
    // 100000 bytes of request data after the attributes, all of which must be consumed for the
    // third request to be read.
    const std::string cancel = ipp_request(0x0008, 22, "", std::string(100000, 'z'));
    // Three chunked requests in one write: the first is cut at 1, 8, 9 and 20, the second has an
    // extension on each chunk, and the third ends with a trailer.
    ASSERT_TRUE(p.send(http_post_chunked("/lp1", gpa, {1, 8, 9, 20}) +
                       http_post_chunked("/lp1", cancel, {50, 5000}, ";e") +
                       http_post_chunked("/lp1", gpa, {}, "", "T: 1\r\n")));
    HttpReply r;
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body, reply_body(0x0101, 0, 21, operation_group("successful-ok") + printer_group()));
    ASSERT_TRUE(p.read_reply(&r));
    EXPECT_EQ(r.body,
              reply_body(0x0101, 0x0501, 22, operation_group("server-error-operation-not-supported")));
    ASSERT_TRUE(p.read_reply(&r));
    // 298 bytes marks the third reply as the full 0x000B answer.
    EXPECT_EQ(r.body.size(), 298u);
    EXPECT_EQ(p.finish(), 255);
}

// A framing that cannot be read ends the connection without a reply, and a
// document it cut short does not stay.
TEST_F(netprintQuaydSpool, BrokenChunkedFramingClosesWithoutReply) {
    const std::string head =
        "POST /printers/lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string body = job_body(7, binary_document(50000));
    // The body without its 50000-byte document: header and attributes only.
    const std::string attrs_end = body.substr(0, body.size() - 50000);
    // Frames one chunk: lower-case hex size, CRLF, data, CRLF.
    const auto chunk = [](const std::string &data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const struct {
        const char *what;
        std::string request;
    } cases[] = {
        {"size not hex", head + "zz\r\n" + body + "\r\n0\r\n\r\n"},
        {"size followed by other text", head + "1x\r\n" + body + "\r\n0\r\n\r\n"},
        {"empty size line", head + "\r\n" + body},
        {"size beyond the body limit", head + "80000000\r\n" + body},
        {"size beyond any number", head + "100000000000000000000\r\n" + body},
        {"size line longer than a header line", head + std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n"},
        {"chunk data without its line end",
         head + chunk(attrs_end).substr(0, attrs_end.size() + 6) + "X\r\n0\r\n\r\n"},
        {"body ends inside the attributes", head + chunk(attrs_end.substr(0, 20)) + "0\r\n\r\n"},
        {"input ends inside the trailers", head + chunk(body) + "0\r\nX-T: 1\r\n"},
        {"input ends inside the document", head + chunk(attrs_end) + "c350\r\n" + std::string(20000, 'd')},
        {"bad size inside the document", head + chunk(attrs_end) + chunk(std::string(30000, 'd')) + "-5\r\n"},
        {"size beyond the limit inside the document",
         head + chunk(attrs_end) + chunk("dd") + "ffffffff\r\n" + std::string(1000, 'd')},
        {"transfer coding other than chunked",
         "POST /printers/lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\nTransfer-Encoding: gzip, "
         "chunked\r\n"
         "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpoolProcess p;
        ASSERT_TRUE(p.send(c.request));
        p.shut_write();
        EXPECT_TRUE(p.closed_without_reply());
        EXPECT_EQ(p.finish(), 255);
        // No job is listed; if the printer directory was made, any document begun in it was
        // removed.
        EXPECT_FALSE(nptest::exists(kList));
        if (nptest::exists(kPrinterDir)) {
            EXPECT_EQ(nptest::list_dir(kPrinterDir), std::vector<std::string>{});
        }
    }
}

// "Expect: 100-continue" is answered before the body is read; the client
// sends the body only then.
TEST_F(netprintQuaydSpool, ExpectContinueIsAnsweredBeforeTheBody) {
    const std::string body = job_body(31, "expected document");
    const std::string cl_request = http_post("/printers/lp1", body);
    const std::size_t cl_head_end = cl_request.find("\r\n\r\n") + 4;
    const struct {
        const char *what;
        std::string head;
        std::string rest;
    } cases[] = {
        {"Content-Length",
         "POST /printers/lp1 HTTP/1.1\r\nExpect: 100-continue\r\n" + cl_request.substr(19, cl_head_end - 19),
         cl_request.substr(cl_head_end)},
        {"chunked, other letters",
         "POST /printers/lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\n"
         "expect:  100-Continue \r\nTransfer-Encoding: chunked\r\n\r\n",
         http_post_chunked("/", body, {4})
             .substr(std::strlen("POST / HTTP/1.1\r\nContent-Type: application/ipp\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kList.c_str());
        SpoolProcess p;
        // Only the header block is sent; the client waits for the interim reply before sending any
        // body.
        ASSERT_TRUE(p.send(c.head));
        HttpReply r;
        ASSERT_TRUE(p.read_reply(&r));
        // The interim reply is just the status line and has no body; the real reply follows after
        // the body arrives.
        EXPECT_EQ(r.head, "HTTP/1.1 100 Continue\r\n");
        EXPECT_EQ(r.body, "");
        ASSERT_TRUE(p.send(c.rest));
        ASSERT_TRUE(p.read_reply(&r));
        EXPECT_EQ(r.body, reply_body(0x0101, 0, 31, operation_group("successful-ok")));
        EXPECT_EQ(p.finish(), 255);
        auto jobs = nptest::read_lines(kList);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(nptest::read_file(jobs[0]), "expected document");
    }
    // A request that is refused anyway is not invited to send its body.
    SpoolProcess p;
    // The Content-Type is refused, so the request gets neither the interim reply nor any other;
    // the connection closes once input ends.
    ASSERT_TRUE(p.send("POST /lp1 HTTP/1.1\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n\r\n"));
    p.shut_write();
    EXPECT_TRUE(p.closed_without_reply());
}

}  // namespace
