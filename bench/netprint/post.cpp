// Benchmark client: sends one Print-Job whose document is a file, over one
// loopback connection, waits for the reply and prints the seconds taken
// from connecting to the end of the reply.
//
// Usage: netprint_bench_post PORT PRINTER FILE
//        netprint_bench_post --raw PORT FILE
// With --raw only the file's bytes are sent, the sending side is shut, and
// the time runs until the peer closes: the socket-receiving baseline (socat
// writing what it receives into a file).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string attr(int tag, const std::string &name, const std::string &value) {
    std::string s(1, static_cast<char>(tag));
    s += static_cast<char>(name.size() >> 8);
    s += static_cast<char>(name.size() & 0xFF);
    s += name;
    s += static_cast<char>(value.size() >> 8);
    s += static_cast<char>(value.size() & 0xFF);
    return s + value;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool send_all(int s, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(s, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends `file` alone and waits for the peer to close. 0, or 1.
int send_raw(int port, const char *file) {
    int fd = open(file, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(file);
        return 1;
    }
    double start = now();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    off_t offset = 0;
    while (offset < st.st_size) {
        if (sendfile(s, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) {
            std::perror("sendfile");
            return 1;
        }
    }
    shutdown(s, SHUT_WR);
    char buf[4096];
    while (read(s, buf, sizeof buf) > 0) {
    }
    std::printf("%.6f\n", now() - start);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--raw") return send_raw(std::atoi(argv[2]), argv[3]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT PRINTER FILE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[3], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    const std::string ipp = std::string("\x01\x01\x00\x02\x00\x00\x00\x01\x01", 9) +
                            attr(0x47, "attributes-charset", "utf-8") +
                            attr(0x48, "attributes-natural-language", "en") +
                            attr(0x45, "printer-uri", "ipp://127.0.0.1/printers/" + std::string(argv[2])) +
                            attr(0x42, "requesting-user-name", "bench") + "\x03";
    const long long length = static_cast<long long>(ipp.size()) + st.st_size;
    const std::string head = "POST /printers/" + std::string(argv[2]) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                             "Content-Length: " +
                             std::to_string(length) + "\r\n\r\n";

    double start = now();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    if (!send_all(s, head + ipp)) return 1;
    off_t offset = 0;
    while (offset < st.st_size) {
        ssize_t n = sendfile(s, fd, &offset, static_cast<std::size_t>(st.st_size - offset));
        if (n <= 0) {
            std::perror("sendfile");
            return 1;
        }
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    // The reply is short; quayd-spool keeps the connection open after it.
    while (reply.find("\r\n\r\n") == std::string::npos || reply.size() < reply.find("\r\n\r\n") + 4 + 104) {
        n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    double elapsed = now() - start;
    close(s);
    bool ok = reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.find("successful-ok") != std::string::npos;
    if (!ok) {
        std::fprintf(stderr, "no successful reply\n");
        return 1;
    }
    std::printf("%.6f\n", elapsed);
    return 0;
}
