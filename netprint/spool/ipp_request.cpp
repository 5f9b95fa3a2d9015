#include "netprint/spool/ipp_request.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/signal_table.h"
#include "netprint/spool/conn_reader.h"

using netprint::kHttpLineSize;
using netprint::kIppFieldSize;

namespace {

MessageBuffer g_message = {nullptr, 0, 0};
char g_line[kHttpLineSize];
char g_target[kHttpLineSize];
char g_printer[kHttpLineSize];
char g_attr_name[kIppFieldSize];
char g_attr_value[kIppFieldSize];
ConnReader g_reader;

// The attributes a request may set; none is consulted by an operation, the
// table records which ones the request carried.
AttributeTable g_request_table = {{
    {kTagOperation,
     {
         {0x47, "attributes-charset", -1, {}},
         {0x48, "attributes-natural-language", -1, {}},
         {0x45, "printer-uri", -1, {}},
         {0x42, "requesting-user-name", -1, {}},
         {0x42, "job-name", -1, {}},
         {0x49, "document-format", -1, {}},
         {kTagEnd, "", -1, {}},
     }},
    {kTagJob,
     {
         {0x21, "copies", -1, {}},
         {kTagEnd, "", -1, {}},
     }},
    {kTagPrinter,
     {
         {kTagEnd, "", -1, {}},
     }},
    {kTagEnd, {}},
}};

constexpr char kPost[] = "POST ";
constexpr char kContentType[] = "Content-Type: application/ipp";
constexpr char kContentLength[] = "Content-Length: ";
constexpr char kTransferEncoding[] = "Transfer-Encoding:";
constexpr char kExpect[] = "Expect:";
constexpr char kChunked[] = "chunked";
constexpr char kContinue[] = "100-continue";

bool starts_with(const char *line, const char *prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool starts_with_nocase(const char *line, const char *prefix) {
    return strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

enum class LineResult { kLine, kEmpty, kEnd, kTooLong };

// Reads one header line into g_line, byte by byte. A carriage return at
// the start is dropped, so "\r\n" and "\n" both end the header. A line that
// would not fit with its line feed and NUL is refused.
LineResult read_line() {
    char c;
    if (reader_take(g_reader, &c, 1) != 0) return LineResult::kEnd;
    if (c == '\r' && reader_take(g_reader, &c, 1) != 0) return LineResult::kEnd;
    if (c == '\n') return LineResult::kEmpty;
    std::size_t n = 0;
    g_line[n++] = c;
    while (c != '\n') {
        if (reader_take(g_reader, &c, 1) != 0) return LineResult::kEnd;
        if (n >= kHttpLineSize - 1) return LineResult::kTooLong;
        g_line[n++] = c;
    }
    g_line[n] = '\0';
    return LineResult::kLine;
}

// Takes the request target of a POST line and the printer name in it.
void take_post_line() {
    const char *start = g_line + std::strlen(kPost);
    std::size_t len = std::strcspn(start, " ");
    std::memcpy(g_target, start, len);
    g_target[len] = '\0';
    const char *slash = std::strrchr(g_target, '/');
    const char *name = slash ? slash + 1 : g_target;
    std::memmove(g_printer, name, std::strlen(name) + 1);
}

// Decimal Content-Length value as atoi reads it; false when it is negative
// or passes the body limit, which no request can honestly carry.
bool take_content_length(const char *text, int *length) {
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value < 0 || static_cast<unsigned long>(value) > netprint::kBodyLimit) {
        return false;
    }
    *length = static_cast<int>(value);
    return true;
}

int read_u16(std::size_t *value) {
    unsigned char b[2];
    if (reader_take(g_reader, b, sizeof b) != 0) return -1;
    *value = (static_cast<std::size_t>(b[0]) << 8) | b[1];
    return 0;
}

// Reads a field of `len` bytes into `out` (capacity kIppFieldSize) and
// terminates it; -1 for a field the buffer cannot hold.
int read_field(char *out, std::size_t len) {
    if (len > kIppFieldSize - 1) return -1;
    if (reader_take(g_reader, out, len) != 0) return -1;
    out[len] = '\0';
    return 0;
}

// Whether a header field's value (the text after its name and colon) is
// `token` alone, ignoring case and the blanks around it.
bool value_is(const char *value, const char *token) {
    value += std::strspn(value, " \t");
    std::size_t len = std::strlen(token);
    if (strncasecmp(value, token, len) != 0) return false;
    value += len;
    return value[std::strspn(value, " \t\r\n")] == '\0';
}

// http_read_request_header without the final commit.
int read_request_header(int out) {
    bool post_seen = false;
    bool ipp_seen = false;
    bool length_ok = true;
    bool chunked = false;
    bool coding_ok = true;
    bool expect_continue = false;
    int content_length = 0;
    for (;;) {
        LineResult r = read_line();
        if (r == LineResult::kEnd || r == LineResult::kTooLong) return -1;
        if (r == LineResult::kEmpty) break;
        if (!post_seen) {
            if (starts_with(g_line, kPost)) {
                post_seen = true;
                take_post_line();
            }
        } else if (starts_with_nocase(g_line, kContentType)) {
            ipp_seen = true;
        } else if (starts_with_nocase(g_line, kContentLength)) {
            length_ok = take_content_length(g_line + std::strlen(kContentLength), &content_length);
        } else if (starts_with_nocase(g_line, kTransferEncoding)) {
            // A body in any other coding cannot be told from the next request.
            chunked = value_is(g_line + std::strlen(kTransferEncoding), kChunked);
            coding_ok = chunked;
        } else if (starts_with_nocase(g_line, kExpect)) {
            expect_continue = value_is(g_line + std::strlen(kExpect), kContinue);
        }
    }
    if (!ipp_seen || !length_ok || !coding_ok) return -1;
    // The client waits for this before it sends the body.
    if (expect_continue) {
        if (reader_commit(g_reader) != 0 || out < 0 ||
            netprint::write_all(out, netprint::kContinueReply, sizeof netprint::kContinueReply - 1) != 0) {
            return -1;
        }
    }
    // The chunked body is decoded from its IPP header on; a Content-Length
    // beside it does not count.
    if (chunked) {
        reader_set_chunked(g_reader);
        content_length = 0;
    }
    if (!g_message.data || reader_take(g_reader, g_message.data, netprint::kIppHeaderSize) != 0) {
        return -1;
    }
    g_message.length = netprint::kIppHeaderSize;
    return content_length;
}

// ipp_read_attributes without the final commit.
int read_attributes() {
    int count = 0;
    for (;;) {
        unsigned char tag;
        if (reader_take(g_reader, &tag, 1) != 0) return -1;
        count += 1;
        if (tag == kTagEnd) return count;
        // Delimiter tags (0x00-0x0F and, taken as signed, 0x80-0xFF) carry
        // nothing; the groups they open are not tracked.
        if (static_cast<signed char>(tag) <= 0x0F) continue;

        // value-tag (1, read above) | name-length (2) | name
        // | value-length (2) | value
        std::size_t name_len, value_len;
        if (read_u16(&name_len) != 0 || read_field(g_attr_name, name_len) != 0 || read_u16(&value_len) != 0 ||
            read_field(g_attr_value, value_len) != 0) {
            return -1;
        }
        // The tag is counted above; the rest is exactly what was read, so
        // the document data that follows is neither cut nor overrun.
        int field_bytes = static_cast<int>(4 + name_len + value_len);
        if (count > INT_MAX - field_bytes) return -1;
        count += field_bytes;
        attr_table_set(g_request_table, g_attr_name, static_cast<int>(value_len), g_attr_value);
    }
}

}  // namespace

MessageBuffer &message_buffer() { return g_message; }
ConnReader &conn_reader() { return g_reader; }
AttributeTable &request_table() { return g_request_table; }
const char *printer_name() { return g_printer; }

int process_start() {
    int result = signal_table_install(kSpoolSignals, 0);
    if (result == 0) {
        g_message.data = new (std::nothrow) unsigned char[netprint::kMessageSize];
        g_message.length = 0;
        g_message.capacity = g_message.data ? netprint::kMessageSize : 0;
        if (!g_message.data) result = -1;
    }
    g_printer[0] = '\0';
    return result;
}

void process_end() {
    delete[] g_message.data;
    g_message = {nullptr, 0, 0};
    attr_table_clear(g_request_table);
    signal_table_restore();
}

int http_read_request_header(int in, int out) {
    attr_table_clear(g_request_table);
    int flags = fcntl(in, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
    reader_begin(g_reader, in);
    int result = read_request_header(out);
    return reader_commit(g_reader) == 0 ? result : -1;
}

int ipp_read_attributes(int in) {
    // Read on through the framing the request header set up.
    if (g_reader.fd != in) reader_begin(g_reader, in);
    int result = read_attributes();
    return reader_commit(g_reader) == 0 ? result : -1;
}
