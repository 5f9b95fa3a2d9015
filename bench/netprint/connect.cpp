// Benchmark client for new connections (bench/netprint/run); not a test.
//
//   netprint_bench_connect gpa PORT PATH URI CLIENTS SECONDS
//       CLIENTS threads, each sending Get-Printer-Attributes requests, one
//       new connection a request ("Connection: close"), for SECONDS.
//   netprint_bench_connect jobs PORT PRINTER CLIENTS JOBS ACKED
//       CLIENTS threads, each sending JOBS Print-Jobs, one new connection
//       a job; the document of each is one line, "client C job J", and the
//       lines of the acknowledged ones are written to the file ACKED.
//   netprint_bench_connect floor PROGRAM CLIENTS SECONDS
//       CLIENTS threads, each running PROGRAM by fork, exec and wait.
//   netprint_bench_connect burst PORT PRINTER JOBS SIZE ADDRESSES ROUNDS
//       JOBS Print-Jobs of SIZE bytes at once, each on its own connection,
//       from ADDRESSES loopback addresses in turn (127.0.0.2 and on), as a
//       CUPS server forwarding a burst of jobs does with one; ROUNDS such
//       bursts one after the other. The rate counts jobs.
//
// Prints one line: "rate R/s p50 MS p99 MS ok N failed N connect N". A
// request fails when the connect fails or takes longer than 10 s (these are
// counted again after "connect"), or when no whole successful reply comes
// within 120 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kConnectSeconds = 10;  // a connect slower than this fails
constexpr int kReplySeconds = 120;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string u16(std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

std::string attr(int tag, const std::string &name, const std::string &value) {
    return std::string(1, static_cast<char>(tag)) + u16(name.size()) + name + u16(value.size()) + value;
}

std::string request(int operation, const std::string &path, const std::string &uri,
                    const std::string &document) {
    std::string ipp = std::string("\x01\x01", 2) + u16(operation) + std::string("\0\0\0\1\1", 5) +
                      attr(0x47, "attributes-charset", "utf-8") +
                      attr(0x48, "attributes-natural-language", "en") + attr(0x45, "printer-uri", uri) +
                      attr(0x42, "requesting-user-name", "bench") + "\x03" + document;
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/ipp\r\nContent-Length: " +
           std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
}

// The reply is complete: headers and a body of Content-Length bytes, or the
// last chunk of a chunked body.
bool complete(const std::string &reply, std::size_t *body) {
    std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *body = end + 4;
    const char *length = strcasestr(reply.c_str(), "\r\nContent-Length:");
    if (length && static_cast<std::size_t>(length - reply.c_str()) < end) {
        return reply.size() >= *body + std::strtoul(length + 17, nullptr, 10);
    }
    return reply.find("\r\n0\r\n\r\n", end) != std::string::npos;
}

std::atomic<long> g_connect_failed{0};

// One request on a new connection, from `source` (host byte order; 0 for
// any): true for a whole reply with IPP status successful-ok.
bool exchange(int port, const std::string &bytes, std::uint32_t source = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (source != 0) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(s);
            return false;
        }
    }
    timeval limit = {kConnectSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
    limit.tv_sec = kReplySeconds;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ++g_connect_failed;
        close(s);
        return false;
    }
    bool ok = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    std::string reply;
    std::size_t body = 0;
    char buf[8192];
    while (ok && !complete(reply, &body)) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            ok = false;
        else
            reply.append(buf, static_cast<std::size_t>(n));
    }
    close(s);
    // A chunked body starts with its size line; the IPP status follows the
    // 2-byte version either way.
    if (ok && reply.compare(body, 1, "\x01") != 0) {
        std::size_t line = reply.find("\r\n", body);
        body = line == std::string::npos ? reply.size() : line + 2;
    }
    return ok && reply.rfind("HTTP/1.1 200", 0) == 0 && reply.size() >= body + 4 && reply[body + 2] == 0 &&
           reply[body + 3] == 0;
}

bool run_program(const char *program) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Results {
    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<long> failed{0};
    void add(const std::vector<double> &mine, long bad) {
        std::lock_guard<std::mutex> hold(lock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        failed += bad;
    }
};

template <class Step>
void timed_clients(int clients, double seconds, Step step, Results *r) {
    double end = now() + seconds;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double> mine;
            long bad = 0;
            for (long i = 0; now() < end; ++i) {
                double t0 = now();
                if (step(c, i))
                    mine.push_back(now() - t0);
                else
                    ++bad;
            }
            r->add(mine, bad);
        });
    }
    for (std::thread &t : threads) t.join();
}

void report(Results *r, double seconds) {
    std::vector<double> &l = r->latencies;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(q * (l.size() - 1))]; };
    std::printf("rate %.1f/s p50 %.2f ms p99 %.2f ms ok %zu failed %ld connect %ld\n", l.size() / seconds,
                at(0.5) * 1000, at(0.99) * 1000, l.size(), r->failed.load(), g_connect_failed.load());
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    Results results;
    if (mode == "gpa" && argc == 7) {
        int port = std::atoi(argv[2]);
        std::string bytes = request(0x000B, argv[3], argv[4], "");
        double seconds = std::atof(argv[6]);
        timed_clients(
            std::atoi(argv[5]), seconds, [&](int, long) { return exchange(port, bytes); }, &results);
        report(&results, seconds);
        return 0;
    }
    if (mode == "floor" && argc == 5) {
        double seconds = std::atof(argv[4]);
        timed_clients(
            std::atoi(argv[3]), seconds, [&](int, long) { return run_program(argv[2]); }, &results);
        report(&results, seconds);
        return 0;
    }
    if (mode == "jobs" && argc == 7) {
        int port = std::atoi(argv[2]);
        std::string path = std::string("/printers/") + argv[3];
        std::string uri = "ipp://127.0.0.1" + path;
        int clients = std::atoi(argv[4]), jobs = std::atoi(argv[5]);
        std::vector<std::string> acked;
        std::mutex acked_lock;
        double start = now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                long bad = 0;
                for (int j = 0; j < jobs; ++j) {
                    std::string line = "client " + std::to_string(c) + " job " + std::to_string(j) + "\n";
                    double t0 = now();
                    if (exchange(port, request(0x0002, path, uri, line))) {
                        mine.push_back(now() - t0);
                        std::lock_guard<std::mutex> hold(acked_lock);
                        acked.push_back(line);
                    } else {
                        ++bad;
                    }
                }
                results.add(mine, bad);
            });
        }
        for (std::thread &t : threads) t.join();
        report(&results, now() - start);
        FILE *out = std::fopen(argv[6], "w");
        if (!out) return 1;
        for (const std::string &line : acked) std::fputs(line.c_str(), out);
        return std::fclose(out) == 0 ? 0 : 1;
    }
    if (mode == "burst" && argc == 8) {
        int port = std::atoi(argv[2]);
        std::string path = std::string("/printers/") + argv[3];
        std::string uri = "ipp://127.0.0.1" + path;
        int jobs = std::atoi(argv[4]);
        std::string bytes = request(0x0002, path, uri, std::string(std::strtoul(argv[5], nullptr, 10), 'b'));
        int addresses = std::max(1, std::atoi(argv[6]));
        int rounds = std::max(1, std::atoi(argv[7]));
        double start = now();
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::thread> threads;
            for (int j = 0; j < jobs; ++j) {
                threads.emplace_back([&, j] {
                    std::uint32_t source = (127u << 24) | static_cast<std::uint32_t>(2 + j % addresses);
                    double t0 = now();
                    bool ok = exchange(port, bytes, source);
                    results.add(ok ? std::vector<double>{now() - t0} : std::vector<double>{}, ok ? 0 : 1);
                });
            }
            for (std::thread &t : threads) t.join();
        }
        report(&results, now() - start);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s gpa PORT PATH URI CLIENTS SECONDS\n"
                 "       %s jobs PORT PRINTER CLIENTS JOBS ACKED\n"
                 "       %s floor PROGRAM CLIENTS SECONDS\n"
                 "       %s burst PORT PRINTER JOBS SIZE ADDRESSES ROUNDS\n",
                 argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
