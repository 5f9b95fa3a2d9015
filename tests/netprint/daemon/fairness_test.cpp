// quayd fair to busy clients and bounded for slow ones: many concurrent
// jobs from one address are all served, and connections of each slow kind
// (a header that never ends, a document trickled a byte at a time, replies
// never read) from several addresses cannot keep another client's
// Print-Job waiting past the bound quayd(8) states. Every time limit of
// quayd-spool is made six times shorter through the fault shim, so the
// bound is seconds.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netprint/common/constants.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::Client;
using nptest::HttpReply;
using nptest::QuaydProcess;

const std::string kBin = "/tmp/bin";
const std::string kTarget = "/tmp/lp1.out";
const std::string kList = "/var/spool/quayd/lp1/quayd-job-list";
constexpr int kPrintPort = 22222;
constexpr int kStatusPort = 22223;
constexpr int kSlowMs = 120000;
constexpr int kDivisor = 6;
// What quayd(8) promises, shortened like the limits it rests on.
constexpr long long kBoundMs = netprint::kSlowClientBoundSeconds * 1000LL / kDivisor;
constexpr int kSlowAddresses = 7;

int status_of(const HttpReply &r) {
    return r.body.size() < 4
               ? -1
               : (static_cast<unsigned char>(r.body[2]) << 8) | static_cast<unsigned char>(r.body[3]);
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

class netprintQuaydFairness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nptest::set_up_road(kBin, kTarget));
        rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    std::unique_ptr<QuaydProcess> start(bool short_limits) {
        std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
        if (short_limits) {
            unlink((kBin + "/quayd-spool").c_str());
            EXPECT_EQ(symlink(nptest::preloadable_spool_program(), (kBin + "/quayd-spool").c_str()), 0);
            env = nptest::fault_env("time-scale");
            env.push_back("NETPRINT_FAULT_DIVISOR=" + std::to_string(kDivisor));
            for (std::string &e : env) {
                if (e.rfind("ASAN_OPTIONS=", 0) == 0) e += ":detect_leaks=0";
            }
        }
        auto quayd = std::make_unique<QuaydProcess>(kBin, "/tmp", env);
        EXPECT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort, kSlowMs)) << quayd->output();
        return quayd;
    }
};

std::string print_job(const std::string &document, uint32_t id) {
    return nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, id, "", document));
}

// A busy client is served, not refused: 40 Print-Jobs of 1 MiB at once from
// one address are all answered successful-ok and delivered.
TEST_F(netprintQuaydFairness, FortyConcurrentPrintJobsFromOneAddressAreAllAnswered) {
    auto quayd = start(false);
    constexpr int kJobs = 40;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int j = 0; j < kJobs; ++j) {
        clients.emplace_back([&, j] {
            Client client(kPrintPort);
            HttpReply reply;
            std::string document(1 << 20, static_cast<char>('A' + j % 26));
            if (client.send(print_job(document, static_cast<uint32_t>(j))) &&
                client.read_reply(&reply, kSlowMs) && status_of(reply) == 0) {
                ++ok;
            }
        });
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(ok, kJobs);
    EXPECT_TRUE(nptest::eventually(
        [] {
            struct stat st;
            return stat(kTarget.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(kJobs) << 20;
        },
        kSlowMs));
    EXPECT_TRUE(nptest::eventually([] { return nptest::read_lines(kList).empty(); }, kSlowMs));
    EXPECT_EQ(quayd->terminate(), 0);
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: "),
              std::vector<std::string>{});
}

// How a slow connection behaves: what it sends first, and what it keeps
// sending every round.
enum class Slowness { kHeader, kTrickle, kNoReading };

struct SlowKind {
    const char *what;
    Slowness slowness;
};

void open_slow(Slowness kind, std::vector<std::unique_ptr<Client>> *out) {
    const std::string gpa = nptest::http_post("/printers/lp1", nptest::ipp_request(0x000B, 1));
    const std::string job = print_job(std::string(1 << 20, 't'), 2);
    for (int a = 0; a < kSlowAddresses; ++a) {
        std::string source = "127.0.0." + std::to_string(2 + a);
        for (int i = 0; i < netprint::kMaxConnectionsPerClient; ++i) {
            auto c =
                std::make_unique<Client>(kPrintPort, source.c_str(), kind == Slowness::kNoReading ? 1 : 0);
            switch (kind) {
                case Slowness::kHeader:
                    c->send("POST /printers/lp1 HTTP/1.1\r\nContent-Ty");
                    break;
                case Slowness::kTrickle:
                    c->send(job.substr(0, job.size() - (1 << 20) + 10));
                    break;
                case Slowness::kNoReading:
                    break;  // the feeder sends
            }
            out->push_back(std::move(c));
        }
    }
}

TEST_F(netprintQuaydFairness, SlowConnectionsCannotKeepAPrintJobWaiting) {
    auto quayd = start(true);
    auto spool_handlers = [&] { return nptest::children_of(quayd->pid(), "quayd-spool").size(); };
    const SlowKind kinds[] = {
        {"header that never ends", Slowness::kHeader},
        {"document trickled a byte at a time", Slowness::kTrickle},
        {"replies never read", Slowness::kNoReading},
    };
    const std::string gpa = nptest::http_post("/printers/lp1", nptest::ipp_request(0x000B, 1));
    std::string pipeline;
    for (int i = 0; i < 100; ++i) pipeline += gpa;
    std::string delivered;
    uint32_t id = 100;
    for (const SlowKind &kind : kinds) {
        SCOPED_TRACE(kind.what);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Client>> slow;
        open_slow(kind.slowness, &slow);
        // Keeps each slow connection as slow as its kind: a byte at a time,
        // or as many requests as it takes without waiting.
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop) {
                for (const auto &c : slow) {
                    if (kind.slowness == Slowness::kTrickle) {
                        ::send(c->fd(), "t", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                    } else if (kind.slowness == Slowness::kNoReading) {
                        ::send(c->fd(), pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    }
                }
                usleep(200000);
            }
        });
        // Every handler taken by them, the rest of them waiting.
        EXPECT_TRUE(nptest::eventually(
            [&] { return spool_handlers() == static_cast<std::size_t>(netprint::kMaxSpoolHandlers); },
            kSlowMs));

        Client client(kPrintPort);
        std::string document = std::string(kind.what) + "\n";
        auto sent = std::chrono::steady_clock::now();
        HttpReply reply;
        ASSERT_TRUE(client.send(print_job(document, id++)));
        ASSERT_TRUE(client.read_reply(&reply, kSlowMs));
        long long answered = ms_since(sent);
        EXPECT_EQ(status_of(reply), 0);
        EXPECT_LT(answered, kBoundMs);
        delivered += document;

        // The slow ones' handlers all end, each within its bound: the first
        // hundred at once, the rest after them.
        EXPECT_TRUE(nptest::eventually([&] { return spool_handlers() <= 1; }, kSlowMs));
        EXPECT_LT(ms_since(start), 2 * kBoundMs + 5000);
        stop = true;
        feeder.join();
    }
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget) == delivered; }, kSlowMs));
    EXPECT_EQ(quayd->terminate(), 0);
}

}  // namespace
