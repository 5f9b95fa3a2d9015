// quayd under load and short of resources: the limit on running quayd-spool
// processes, stalled connections, a burst of clients, and accepts that fail
// for want of descriptors, memory or buffers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netprint/common/constants.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::Client;
using nptest::HttpReply;
using nptest::QuaydProcess;

const std::string kBin = "/tmp/bin";
const std::string kTarget = "/tmp/lp1.out";
const std::string kAcceptLog = "/tmp/accept.log";
constexpr int kPrintPort = 22222;
constexpr int kStatusPort = 22223;
// Starting hundreds of processes takes a while on a busy machine, and much
// longer under the sanitizers.
constexpr int kSlowMs = 120000;
// quayd-spool's leak check at exit is the larger part of its start and end
// under the sanitizers; its own tests keep it, here hundreds of exits would
// each pay for it. Nothing changes in the plain build.
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

// Half a request header, and then nothing.
const std::string kStalledHeader = "POST /printers/lp1 HTTP/1.1\r\nContent-Ty";
// What serves the stalled connections: like quayd-spool it reads its input
// until the client goes (and answers only then, to no one), and it costs
// little to start, so a few hundred of them take no minutes under the
// sanitizers. The daemon is what is under test; the connections it serves
// afterwards get the real quayd-spool.
constexpr char kStalledHandler[] = "/usr/bin/wc";

std::string get_printer_attributes() {
    return nptest::http_post("/printers/lp1", nptest::ipp_request(0x000B, 1));
}

bool printer_attributes_served(Client *client) {
    HttpReply reply;
    return client->send(get_printer_attributes()) && client->read_reply(&reply, kSlowMs) &&
           reply.body.size() == 298 && reply.body.substr(2, 2) == std::string("\0\0", 2);
}

// True when a connection to the status port is answered by its stand-in.
bool status_served() {
    Client status(kStatusPort);
    return status.read_to_end(kSlowMs).rfind("status ", 0) == 0;
}

std::size_t spool_handlers(const QuaydProcess &quayd) {
    return nptest::children_of(quayd.pid(), "quayd-spool").size();
}

// Print connections the daemon has accepted and holds for a handler: its
// sockets but the two listening ones.
int held_connections(const QuaydProcess &quayd) {
    int sockets = 0;
    for (const std::string &fd : nptest::open_descriptors(quayd.pid())) {
        sockets += fd.find("socket:") != std::string::npos;
    }
    return sockets - 2;
}

// quayd's own log lines (not those of the programs it starts).
std::vector<std::string> daemon_log(const QuaydProcess &quayd) {
    return nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: ");
}

// The loopback address of the i-th of many clients: ten from each of the
// addresses 127.0.0.10 and up, fewer than one client may have served at
// once, so the daemon's overall limits are what is met.
std::string client_address(int i) {
    static_assert(10 < netprint::kMaxConnectionsPerClient, "each address stays within its limit");
    return "127.0.0." + std::to_string(10 + i / 10);
}

// Stalled connections, each with half a header sent.
std::vector<std::unique_ptr<Client>> stall(int count) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(kPrintPort, client_address(i).c_str()));
        clients.back()->send(kStalledHeader);
    }
    return clients;
}

class netprintQuaydLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kBin.c_str(), 0755), 0);
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", ""));
        use_spool_program(nptest::spool_program());
        ASSERT_EQ(symlink(nptest::record_child_program(), (kBin + "/quayd-status").c_str()), 0);
    }

    // What the daemon starts, from now on, as "quayd-spool".
    static void use_spool_program(const char *program) {
        unlink((kBin + "/quayd-spool").c_str());
        ASSERT_EQ(symlink(program, (kBin + "/quayd-spool").c_str()), 0);
    }

    static std::unique_ptr<QuaydProcess> start(const std::vector<std::string> &env) {
        auto quayd = std::make_unique<QuaydProcess>(kBin, "/tmp", env);
        EXPECT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort, kSlowMs)) << quayd->output();
        return quayd;
    }
    static std::unique_ptr<QuaydProcess> start() { return start({kNoLeakCheck}); }
};

TEST_F(netprintQuaydLimits, TheConnectionBeyondTheLimitWaitsForAHandlerToEnd) {
    use_spool_program(kStalledHandler);
    auto quayd = start();
    auto stalled = stall(netprint::kMaxSpoolHandlers);
    ASSERT_TRUE(
        nptest::eventually([&] { return spool_handlers(*quayd) == netprint::kMaxSpoolHandlers; }, kSlowMs));

    Client late(kPrintPort);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.send(get_printer_attributes()));
    ASSERT_TRUE(nptest::eventually([] { return nptest::accept_queue(kPrintPort) == 1; }, kSlowMs));
    // A status connection made after it is served: the daemon has woken
    // with the late connection ready, and left it waiting.
    EXPECT_TRUE(status_served());
    EXPECT_EQ(nptest::accept_queue(kPrintPort), 1);
    EXPECT_EQ(spool_handlers(*quayd), static_cast<std::size_t>(netprint::kMaxSpoolHandlers));

    // One stalled client goes: its handler ends and the late one is served.
    use_spool_program(nptest::spool_program());
    stalled.front().reset();
    HttpReply reply;
    ASSERT_TRUE(late.read_reply(&reply, kSlowMs));
    EXPECT_EQ(reply.body.size(), 298u);
    EXPECT_EQ(nptest::accept_queue(kPrintPort), 0);
    EXPECT_EQ(spool_handlers(*quayd), static_cast<std::size_t>(netprint::kMaxSpoolHandlers));
    stalled.clear();
    EXPECT_EQ(quayd->terminate(), 0);
    EXPECT_EQ(daemon_log(*quayd), std::vector<std::string>{});
}

TEST_F(netprintQuaydLimits, ThreeHundredStalledConnectionsLeaveItServingOnceClosed) {
    use_spool_program(kStalledHandler);
    auto quayd = start();
    auto stalled = stall(300);
    for (const auto &client : stalled) ASSERT_TRUE(client->connected());
    ASSERT_TRUE(
        nptest::eventually([&] { return spool_handlers(*quayd) == netprint::kMaxSpoolHandlers; }, kSlowMs));
    // The rest wait, held by the daemon or in the listen queue; none is
    // closed.
    ASSERT_TRUE(nptest::eventually(
        [&] {
            return held_connections(*quayd) + nptest::accept_queue(kPrintPort) ==
                   300 - netprint::kMaxSpoolHandlers;
        },
        kSlowMs));
    for (const auto &client : stalled) EXPECT_FALSE(client->peer_closed());
    // The status port is served all the while.
    EXPECT_TRUE(status_served());

    // Closed, the waiting ones are handed on too, and each handler ends.
    stalled.clear();
    ASSERT_TRUE(nptest::eventually(
        [&] {
            return spool_handlers(*quayd) == 0 && nptest::accept_queue(kPrintPort) == 0 &&
                   held_connections(*quayd) == 0;
        },
        kSlowMs));
    use_spool_program(nptest::spool_program());
    Client client(kPrintPort);
    EXPECT_TRUE(printer_attributes_served(&client));
    EXPECT_TRUE(nptest::eventually([&] { return spool_handlers(*quayd) == 1; }, kSlowMs));
    EXPECT_EQ(nptest::accept_queue(kPrintPort), 0);
    EXPECT_EQ(quayd->terminate(), 0);
    EXPECT_EQ(daemon_log(*quayd), std::vector<std::string>{});
}

TEST_F(netprintQuaydLimits, AcceptShortOfResourcesPausesAndOtherFailuresEndIt) {
    const struct {
        const char *failures;  // errno values of the first accepts
        bool served;
        std::vector<std::string> log;  // a shortage is logged once, not per try
    } cases[] = {
        // EMFILE, ENFILE, ENOBUFS, ENOMEM
        {"24,23,105,12", true, {"quayd: cannot accept connections: Too many open files; trying again"}},
        // EINVAL after a pause still ends it
        {"12,22",
         false,
         {"quayd: cannot accept connections: Cannot allocate memory; trying again",
          "quayd: cannot accept connections: Invalid argument"}},
        {"9", false, {"quayd: cannot accept connections: Bad file descriptor"}},  // EBADF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        unlink(kAcceptLog.c_str());
        auto quayd = start({std::string("LD_PRELOAD=") + nptest::accept_shim_library(),
                            std::string("NETPRINT_ACCEPT_FAIL=") + c.failures,
                            "NETPRINT_ACCEPT_LOG=" + kAcceptLog, "ASAN_OPTIONS=verify_asan_link_order=0"});
        Client client(kPrintPort);
        // Once it has ended, the daemon's queue no longer takes the request.
        bool sent = client.send(get_printer_attributes());
        if (c.served) {
            ASSERT_TRUE(sent);
            HttpReply reply;
            ASSERT_TRUE(client.read_reply(&reply, kSlowMs));
            EXPECT_EQ(reply.body.size(), 298u);
            std::vector<nptest::AcceptCall> calls = nptest::read_accept_log(kAcceptLog);
            // Four failures, the connection, then (draining the queue) at
            // most an empty queue.
            ASSERT_GE(calls.size(), 5u);
            // Each failure is followed by the pause before the next try.
            for (std::size_t i = 1; i < 5; ++i) {
                EXPECT_LT(calls[i - 1].result, 0);
                EXPECT_GE(calls[i].ns - calls[i - 1].ns, netprint::kAcceptPauseMs * 1000000LL);
            }
            EXPECT_GE(calls[4].result, 0);
            for (std::size_t i = 5; i < calls.size(); ++i) EXPECT_EQ(calls[i].result, -EAGAIN);
            EXPECT_EQ(quayd->terminate(), 0);
        } else {
            EXPECT_EQ(quayd->wait_exit(kSlowMs), 255);
            EXPECT_TRUE(nptest::listening_sockets().empty());
        }
        EXPECT_EQ(daemon_log(*quayd), c.log);
    }
}

TEST_F(netprintQuaydLimits, EveryAcknowledgedJobOfABurstIsDeliveredOnce) {
    // More clients at once than quayd-spool processes may run (from several
    // addresses, each within its own limit), each sending its jobs on new
    // connections: the rest wait in the listen queue. Every job acknowledged
    // reaches the printer once.
    constexpr int kClients = 200;
    constexpr int kJobsEach = 1;
    ASSERT_EQ(symlink(nptest::quayd_output_program(), (kBin + "/quayd-output").c_str()), 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 " + kTarget + " A4\n"));
    ASSERT_TRUE(nptest::write_file(kTarget, ""));
    auto quayd = start();
    // A first job makes the printer's spool directory; the burst is about
    // the daemon, not about many first jobs racing to make it.
    {
        Client first(kPrintPort);
        HttpReply reply;
        ASSERT_TRUE(
            first.send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, 1, "", "first\n"))));
        ASSERT_TRUE(first.read_reply(&reply, kSlowMs));
    }

    // One line a document, unique to its client and job.
    auto document = [](int client, int job) {
        char line[64];
        std::snprintf(line, sizeof line, "client %03d job %02d %s\n", client, job,
                      std::string(30, 'x').c_str());
        return std::string(line);
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int j = 0; j < kJobsEach; ++j) {
                Client client(kPrintPort, client_address(c).c_str());
                HttpReply reply;
                if (!client.send(nptest::http_post(
                        "/printers/lp1", nptest::ipp_request(0x0002, static_cast<uint32_t>(c * 100 + j), "",
                                                             document(c, j)))) ||
                    !client.read_reply(&reply, kSlowMs) ||
                    reply.body.substr(2, 2) != std::string("\0\0", 2)) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(failed, 0);

    ASSERT_TRUE(nptest::eventually(
        [] { return nptest::read_lines(kTarget).size() >= kClients * kJobsEach + 1; }, kSlowMs));
    EXPECT_TRUE(nptest::eventually(
        [] { return nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list").empty(); }, kSlowMs));
    std::map<std::string, int> delivered;
    for (const std::string &line : nptest::read_lines(kTarget)) ++delivered[line + "\n"];
    EXPECT_EQ(delivered["first\n"], 1);
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kClients * kJobsEach + 1));
    for (int c = 0; c < kClients; ++c) {
        for (int j = 0; j < kJobsEach; ++j) {
            EXPECT_EQ(delivered[document(c, j)], 1) << document(c, j);
        }
    }
    EXPECT_EQ(quayd->terminate(), 0);
    EXPECT_EQ(daemon_log(*quayd), std::vector<std::string>{});
}

}  // namespace
