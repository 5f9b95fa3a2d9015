// quayd-spool's request loop, in-process, fed the same bytes once over a
// connected socket (one descriptor for both ways, as quayd hands it over)
// and once over a pair of pipes. Invariants: both give the same replies
// (Date line aside) and store the same documents; every reply is
// "HTTP/1.1 200 OK" with a Content-Length equal to its body, and the body is
// a well-formed IPP response ending in the end-of-attributes tag. An input
// starting with a NUL byte instead sends one Print-Job body both with a
// Content-Length and chunked: the replies and documents must not differ.
//
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzzCheck.h"
#include "fuzz/netprint/spool_sandbox.h"
#include "netprint/common/constants.h"
#include "netprint/common/spool.h"
#include "netprint/spool/ipp_reply.h"
#include "netprint/spool/ipp_request.h"

namespace {

constexpr char kConf[] =
    "lp1 /dev/null A4 the fuzzed printer\n"
    "lp2 plain-queue a plain entry takes no job\n";
constexpr size_t kInputMax = 1 << 16;

struct Outcome {
    std::string replies;
    std::vector<std::string> documents;  // per job-list line, its file's bytes
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> storedDocuments() {
    std::vector<std::string> documents;
    for (const char *printer : {"lp1", "lp2"}) {
        std::istringstream list(readFile(std::string(spool_dir(printer)) + "/" + netprint::kJobListName));
        std::string line;
        while (std::getline(list, line)) documents.push_back(std::string(printer) + ":" + readFile(line));
    }
    return documents;
}

void writeAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return;  // the server stopped reading: the rest is not for it
        data += n;
        size -= static_cast<size_t>(n);
    }
}

std::string readAll(int fd) {
    std::string all;
    char buffer[16384];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
}

// The server on this thread; a feeder writes the request bytes and ends
// them, a collector gathers the replies.
Outcome serve(const uint8_t *data, size_t size, bool overSocket) {
    clear_spool();
    int serverIn, serverOut, clientOut, clientIn;
    if (overSocket) {
        int sv[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
        serverIn = serverOut = sv[0];
        clientOut = clientIn = sv[1];
    } else {
        int request[2], reply[2];
        FUZZ_CHECK(pipe2(request, O_CLOEXEC) == 0 && pipe2(reply, O_CLOEXEC) == 0);
        serverIn = request[0];
        clientOut = request[1];
        clientIn = reply[0];
        serverOut = reply[1];
    }
    std::string replies;
    std::thread feeder([&] {
        writeAll(clientOut, data, size);
        if (overSocket)
            shutdown(clientOut, SHUT_WR);
        else
            close(clientOut);
    });
    std::thread collector([&] { replies = readAll(clientIn); });
    FUZZ_CHECK(process_start() == 0);
    serve_requests(serverIn, serverOut);
    process_end();
    // The connection ends as quayd-spool's exit would end it.
    if (overSocket) {
        shutdown(serverIn, SHUT_RDWR);
    } else {
        close(serverIn);  // a feeder still writing now gets EPIPE
        close(serverOut);
    }
    feeder.join();
    collector.join();
    if (overSocket) {
        close(serverIn);
        close(clientIn);
    } else {
        close(clientIn);
    }
    return {replies, storedDocuments()};
}

size_t takeNumber(const std::string &text, size_t at) {
    size_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        value = value * 10 + static_cast<size_t>(text[at++] - '0');
    return value;
}

// An IPP response: version, status, request id, then groups of attributes
// (value tag, name length, name, value length, value) up to the end tag,
// which is the body's last byte.
void checkIppBody(const std::string &body) {
    FUZZ_CHECK(body.size() >= 9);
    auto word16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(body[at]) << 8 |
                                   static_cast<unsigned char>(body[at + 1]));
    };
    FUZZ_CHECK(status_text(static_cast<int>(word16(2))) != nullptr);
    size_t at = 8;
    for (;;) {
        FUZZ_CHECK(at < body.size());
        unsigned char tag = static_cast<unsigned char>(body[at++]);
        if (tag == kTagEnd) break;
        if (tag == kTagOperation || tag == kTagJob || tag == kTagPrinter) continue;
        FUZZ_CHECK(tag >= 0x10);  // a value tag
        FUZZ_CHECK(body.size() - at >= 2);
        size_t nameLength = word16(at);
        at += 2 + nameLength;
        FUZZ_CHECK(at + 2 <= body.size());
        size_t valueLength = word16(at);
        at += 2 + valueLength;
        FUZZ_CHECK(at <= body.size());
    }
    FUZZ_CHECK(at == body.size());
}

// Every reply in the stream; returns the stream without its Date lines.
std::string checkReplies(const std::string &replies) {
    static const std::string kStatusLine = "HTTP/1.1 200 OK\r\n";
    static const std::string kContinue = netprint::kContinueReply;
    static const std::string kLength = "Content-Length: ";
    std::string undated;
    size_t at = 0;
    while (at < replies.size()) {
        if (replies.compare(at, kContinue.size(), kContinue) == 0) {
            undated += kContinue;
            at += kContinue.size();
            continue;
        }
        FUZZ_CHECK(replies.compare(at, kStatusLine.size(), kStatusLine) == 0);
        size_t headEnd = replies.find("\r\n\r\n", at);
        FUZZ_CHECK(headEnd != std::string::npos);
        std::string head = replies.substr(at, headEnd + 4 - at);
        size_t lengthAt = head.find("\r\n" + kLength);
        FUZZ_CHECK(lengthAt != std::string::npos);
        size_t length = takeNumber(head, lengthAt + 2 + kLength.size());
        size_t bodyAt = headEnd + 4;
        FUZZ_CHECK(replies.size() - bodyAt >= length);
        checkIppBody(replies.substr(bodyAt, length));
        size_t dateAt = head.find("\r\nDate: ");
        FUZZ_CHECK(dateAt != std::string::npos);
        head.erase(dateAt + 2, head.find("\r\n", dateAt + 2) - dateAt);
        undated += head + replies.substr(bodyAt, length);
        at = bodyAt + length;
    }
    return undated;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    require_sandbox();
    std::ofstream(netprint::kConfPath) << kConf;
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

// One Print-Job body sent with a Content-Length and sent chunked (chunks
// of a size the input picks): the same reply and the same document.
void checkFramings(const uint8_t *data, size_t size) {
    if (size < 1) return;
    size_t chunk = data[0] % 64 + 1;
    std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    // A body shorter than the IPP header is no request in either framing.
    if (body.size() < netprint::kIppHeaderSize) return;
    std::string head = "POST /printers/lp1 HTTP/1.1\r\nContent-Type: application/ipp\r\n";
    std::string counted = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        char length[16];
        snprintf(length, sizeof length, "%zx\r\n", piece.size());
        chunked += length + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    auto bytes = [](const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); };
    Outcome plain = serve(bytes(counted), counted.size(), true);
    Outcome coded = serve(bytes(chunked), chunked.size(), true);
    FUZZ_CHECK(checkReplies(plain.replies) == checkReplies(coded.replies));
    FUZZ_CHECK(plain.documents == coded.documents);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kInputMax) return 0;
    // A leading NUL byte, which no request starts with: the framing check.
    if (size > 0 && data[0] == 0) {
        checkFramings(data + 1, size - 1);
        clear_spool();
        return 0;
    }
    Outcome socket = serve(data, size, true);
    Outcome pipes = serve(data, size, false);
    std::string socketReplies = checkReplies(socket.replies);
    FUZZ_CHECK(socketReplies == checkReplies(pipes.replies));
    FUZZ_CHECK(socket.documents == pipes.documents);
    clear_spool();
    return 0;
}
