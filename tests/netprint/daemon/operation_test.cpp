// quayd in operation, as an administrator meets it: what it logs when
// something fails, a quayd-output that dies and is started again, a reload
// of the printers on SIGHUP, and one client that tries to take the service
// from everyone else. The real quayd, quayd-spool and stand-ins throughout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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
constexpr int kPrintPort = 22222;
constexpr int kStatusPort = 22223;
// Hundreds of processes, or back-offs of several seconds, on a loaded
// machine and under the sanitizers.
constexpr int kSlowMs = 120000;

std::string print_job(const std::string &printer, const std::string &document, uint32_t id = 1) {
    return nptest::http_post("/printers/" + printer, nptest::ipp_request(0x0002, id, "", document));
}

// The IPP status of a reply, or -1 when there was none.
int job_status(Client *client, const std::string &printer, const std::string &document, uint32_t id = 1) {
    HttpReply reply;
    if (!client->send(print_job(printer, document, id)) || !client->read_reply(&reply, kSlowMs) ||
        reply.body.size() < 4) {
        return -1;
    }
    return (static_cast<unsigned char>(reply.body[2]) << 8) | static_cast<unsigned char>(reply.body[3]);
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class netprintQuaydOperation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nptest::set_up_road(kBin, kTarget));
        // Hundreds of connections at once.
        rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    static std::unique_ptr<QuaydProcess> start(const std::vector<std::string> &env = {}) {
        auto quayd = std::make_unique<QuaydProcess>(kBin, "/tmp", env);
        EXPECT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort, kSlowMs)) << quayd->output();
        return quayd;
    }
};

TEST_F(netprintQuaydOperation, PortTakenByAnotherProgramIsNamedAtStartUp) {
    const struct {
        int port;
        std::vector<std::string> env;
        std::string log;
    } cases[] = {
        {kPrintPort, {}, "quayd: cannot listen on port 22222: Address already in use\n"},
        {kStatusPort, {}, "quayd: cannot listen on port 22223: Address already in use\n"},
        // Under systemd the journal reads the priority from the line.
        {kPrintPort,
         {"JOURNAL_STREAM=8:4242"},
         "<3>quayd: cannot listen on port 22222: Address already in use\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(c.port));
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        QuaydProcess quayd(kBin, "/tmp", c.env);
        EXPECT_EQ(quayd.wait_exit(), 255);
        EXPECT_EQ(nptest::without_start_stop(quayd.output()), c.log);
        // Nothing started: no output program for lp1.
        EXPECT_TRUE(nptest::children_of(getpid()).empty());
        close(taken);
    }
}

TEST_F(netprintQuaydOperation, UnopenableDeviceIsLoggedOnceAndTriedAgainLessAndLessOften) {
    const std::string device = "/tmp/dev/lp1";
    const std::string opens = "/tmp/opens";
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 " + device + " A4\n"));
    std::vector<std::string> env = nptest::fault_env("open-log");
    env.push_back("NETPRINT_FAULT_TARGET=" + device);
    env.push_back("NETPRINT_FAULT_RECORD=" + opens);
    auto quayd = start(env);
    Client client(kPrintPort);
    ASSERT_EQ(job_status(&client, "lp1", "waits for its device"), 0);

    // Tried again and again, each wait at least twice the last.
    ASSERT_TRUE(nptest::eventually([&] { return nptest::read_lines(opens).size() >= 5; }, kSlowMs));
    // After the first failure: twice the poll interval.
    EXPECT_EQ(nptest::short_waits(opens, 5, 2LL * 100), "");

    ASSERT_EQ(mkdir("/tmp/dev", 0755), 0);
    ASSERT_TRUE(nptest::write_file(device, ""));
    ASSERT_TRUE(
        nptest::eventually([&] { return nptest::read_file(device) == "waits for its device"; }, kSlowMs));
    ASSERT_TRUE(nptest::eventually(
        [] { return nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list").empty(); }, kSlowMs));
    std::vector<std::string> log = nptest::lines_of(quayd->output(), "quayd-output: ");
    ASSERT_EQ(log.size(), 3u) << quayd->output();
    EXPECT_EQ(log[0], "quayd-output: lp1: cannot open /tmp/dev/lp1: No such file or directory; trying again");
    EXPECT_EQ(log[1], "quayd-output: lp1: /tmp/dev/lp1 is open again");
    EXPECT_EQ(log[2].rfind("quayd-output: lp1: delivered lp1/", 0), 0u) << log[2];
    EXPECT_TRUE(contains(log[2], " to /tmp/dev/lp1, 20 bytes")) << log[2];
    EXPECT_EQ(quayd->terminate(), 0);
}

TEST_F(netprintQuaydOperation, HangupReloadsThePrintersAndKeepsServing) {
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\nlp2 /tmp/lp2.out A4\n"));
    for (const char *target : {"/tmp/lp2.out", "/tmp/lp3.out"}) ASSERT_TRUE(nptest::write_file(target, ""));
    auto quayd = start();
    ASSERT_TRUE(nptest::eventually([&] { return nptest::outputs_of(*quayd).size() == 2; }, kSlowMs));
    std::map<std::string, pid_t> before = nptest::outputs_of(*quayd);
    std::vector<std::string> sockets = nptest::open_descriptors(quayd->pid());

    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/lp1.out A4\nlp3 /tmp/lp3.out A4\n"));
    ASSERT_EQ(kill(quayd->pid(), SIGHUP), 0);
    const std::string reloaded = "quayd: reloaded /etc/quayd.conf: 2 printers, 1 added, 1 removed, 0 changed";
    ASSERT_TRUE(
        nptest::eventually([&] { return !nptest::lines_of(quayd->output(), reloaded).empty(); }, kSlowMs))
        << quayd->output();
    // lp1's keeps running, lp2's has ended (SIGTERM), lp3's is new.
    ASSERT_TRUE(nptest::eventually(
        [&] { return nptest::outputs_of(*quayd).size() == 2 && nptest::outputs_of(*quayd).count("lp3"); },
        kSlowMs));
    EXPECT_EQ(nptest::outputs_of(*quayd)["lp1"], before["lp1"]);
    EXPECT_TRUE(nptest::eventually([&] { return nptest::children_of(quayd->pid()).size() == 2; }, kSlowMs));
    // The same listening sockets, still served.
    EXPECT_EQ(nptest::open_descriptors(quayd->pid()), sockets);
    Client client(kPrintPort);
    ASSERT_EQ(job_status(&client, "lp3", "to the new printer"), 0);
    EXPECT_TRUE(nptest::eventually([] { return nptest::read_file("/tmp/lp3.out") == "to the new printer"; },
                                   kSlowMs));
    Client removed(kPrintPort);
    EXPECT_EQ(job_status(&removed, "lp2", "to the removed printer"), 0x0406);  // client-error-not-found

    // A file that cannot be read leaves the printers as they are.
    ASSERT_EQ(unlink("/etc/quayd.conf"), 0);
    std::map<std::string, pid_t> running = nptest::outputs_of(*quayd);
    ASSERT_EQ(kill(quayd->pid(), SIGHUP), 0);
    ASSERT_TRUE(nptest::eventually(
        [&] { return !nptest::lines_of(quayd->output(), "quayd: reload: printers unchanged").empty(); },
        kSlowMs));
    EXPECT_EQ(nptest::outputs_of(*quayd), running);
    std::vector<std::string> log = nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: ");
    EXPECT_EQ(log, (std::vector<std::string>{"quayd: reload: printer lp2 removed",
                                             "quayd: reload: printer lp3 added: /tmp/lp3.out A4", reloaded,
                                             "quayd: cannot read /etc/quayd.conf: No such file or directory",
                                             "quayd: reload: printers unchanged"}));
    // Still running: SIGHUP no longer ends it.
    EXPECT_EQ(quayd->terminate(), 0);
}

TEST_F(netprintQuaydOperation, KilledOutputIsStartedAgainAndEveryAcknowledgedJobIsDelivered) {
    auto quayd = start();
    std::atomic<bool> done{false};
    std::mutex acknowledged_lock;
    std::vector<std::string> acknowledged;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            Client client(kPrintPort);
            for (int j = 0; !done; ++j) {
                std::string document = "client " + std::to_string(c) + " job " + std::to_string(j) + " " +
                                       std::string(2000, static_cast<char>('a' + j % 26)) + "\n";
                if (job_status(&client, "lp1", document, static_cast<uint32_t>(j)) != 0) {
                    ++failed;
                    return;
                }
                {
                    std::lock_guard<std::mutex> hold(acknowledged_lock);
                    acknowledged.push_back(document);
                }
                // A steady load rather than a flood: the list the output
                // program works through stays a few hundred jobs long.
                pollfd none = {-1, 0, 0};
                poll(&none, 1, 50);
            }
        });
    }
    // Three deaths in a row, each while jobs keep coming: the back-off
    // doubles each time.
    pid_t last = 0;
    for (int kill_count = 0; kill_count < 3; ++kill_count) {
        pid_t output = 0;
        ASSERT_TRUE(nptest::eventually(
            [&] {
                auto running = nptest::outputs_of(*quayd);
                output = running.count("lp1") ? running["lp1"] : 0;
                return output != 0 && output != last;
            },
            kSlowMs));
        // Killed once it has delivered something since it started.
        std::size_t delivered = nptest::read_file(kTarget).size();
        ASSERT_TRUE(
            nptest::eventually([&] { return nptest::read_file(kTarget).size() > delivered; }, kSlowMs));
        ASSERT_EQ(kill(output, SIGKILL), 0);
        last = output;
    }
    ASSERT_TRUE(nptest::eventually(
        [&] {
            auto running = nptest::outputs_of(*quayd);
            return running.count("lp1") && running["lp1"] != last;
        },
        kSlowMs));
    done = true;
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(failed, 0);
    ASSERT_FALSE(acknowledged.empty());

    ASSERT_TRUE(nptest::eventually(
        [] { return nptest::read_lines("/var/spool/quayd/lp1/quayd-job-list").empty(); }, kSlowMs));
    // A delivery cut short by the kill is made again whole: each
    // acknowledged document is there at least once, complete.
    std::string printed = nptest::read_file(kTarget);
    for (const std::string &document : acknowledged) {
        EXPECT_TRUE(contains(printed, document)) << document.substr(0, 20);
    }
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: "),
              (std::vector<std::string>{
                  "quayd: quayd-output for lp1 was killed by signal 9; starting it again in 1 s",
                  "quayd: quayd-output for lp1 was killed by signal 9; starting it again in 2 s",
                  "quayd: quayd-output for lp1 was killed by signal 9; starting it again in 4 s"}));
    EXPECT_EQ(quayd->terminate(), 0);
}

// Connections of `count` clients to `port` from `source`, each having sent
// `bytes` (nothing when empty).
std::vector<std::unique_ptr<Client>> connect_many(int port, const std::string &source, int count,
                                                  const std::string &bytes) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(port, source.c_str()));
        if (!bytes.empty()) clients.back()->send(bytes);
    }
    return clients;
}

// How many of `clients` have had their connection closed by the daemon.
std::size_t closed(const std::vector<std::unique_ptr<Client>> &clients) {
    return static_cast<std::size_t>(
        std::count_if(clients.begin(), clients.end(), [](const auto &c) { return c->peer_closed(); }));
}

TEST_F(netprintQuaydOperation, OneClientCannotTakeTheServiceFromTheOthers) {
    auto quayd = start();
    const std::size_t per_client = netprint::kMaxConnectionsPerClient;
    const std::size_t print_share = netprint::kMaxPrintConnectionsPerClient;
    auto spool_handlers = [&] { return nptest::children_of(quayd->pid(), "quayd-spool").size(); };
    auto status_handlers = [&] { return nptest::children_of(quayd->pid(), "quayd-status").size(); };

    // From 127.0.0.2: 600 print connections that send one header byte and
    // then nothing, and 300 status connections that send nothing. It gets
    // its share of handlers on each port; of its other print connections
    // as many as quayd holds wait for its handlers to end, the rest are
    // closed at once, as are its other status connections.
    const std::size_t waiting = netprint::kMaxWaitingConnections;
    auto slow = connect_many(kPrintPort, "127.0.0.2", 600, "P");
    auto idle = connect_many(kStatusPort, "127.0.0.2", 300, "");
    auto held = [&] {
        std::size_t sockets = 0;
        for (const std::string &fd : nptest::open_descriptors(quayd->pid())) {
            sockets += contains(fd, "socket:");
        }
        return sockets - 2;  // but the listening ones
    };
    ASSERT_TRUE(nptest::eventually(
        [&] {
            return spool_handlers() == print_share && status_handlers() == per_client && held() == waiting &&
                   nptest::accept_queue(kPrintPort) == 0 && nptest::accept_queue(kStatusPort) == 0;
        },
        kSlowMs));
    EXPECT_TRUE(nptest::eventually([&] { return closed(slow) >= 600 - print_share - waiting; }, kSlowMs));
    EXPECT_TRUE(nptest::eventually([&] { return closed(idle) >= 300 - per_client; }, kSlowMs));

    // Status connections from many more addresses: quayd-status processes
    // stop at their cap and the rest wait in the listen queue.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int a = 3; a < 23; ++a) {
        auto more = connect_many(kStatusPort, "127.0.0." + std::to_string(a), 15, "");
        for (auto &c : more) crowd.push_back(std::move(c));
    }
    ASSERT_TRUE(
        nptest::eventually([&] { return status_handlers() == netprint::kMaxStatusHandlers; }, kSlowMs));

    // Meanwhile 127.0.0.1 prints: each job answered successful-ok and
    // delivered, while the cap holds.
    std::string all;
    std::size_t most_status = 0;
    for (int j = 0; j < 20; ++j) {
        Client client(kPrintPort);
        std::string document = "job " + std::to_string(j) + "\n";
        EXPECT_EQ(job_status(&client, "lp1", document, static_cast<uint32_t>(j)), 0) << j;
        all += document;
        most_status = std::max(most_status, status_handlers());
    }
    EXPECT_TRUE(nptest::eventually([&] { return nptest::read_file(kTarget) == all; }, kSlowMs));
    EXPECT_LE(most_status, static_cast<std::size_t>(netprint::kMaxStatusHandlers));
    EXPECT_LE(status_handlers(), static_cast<std::size_t>(netprint::kMaxStatusHandlers));

    // One log line for each burst, not one per closed connection.
    std::vector<std::string> log = nptest::lines_of(nptest::without_start_stop(quayd->output()), "quayd: ");
    EXPECT_EQ(
        log,
        (std::vector<std::string>{
            "quayd: client 127.0.0.2 has 512 print connections waiting while 512 wait in all; further ones "
            "are "
            "closed",
            "quayd: client 127.0.0.2 has 16 status connections; further ones are closed until one ends"}));
    EXPECT_EQ(quayd->terminate(), 0);
}

// Everything that can be read from `fd` now.
std::string read_available(int fd) {
    std::string got;
    char buf[65536];
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Standard error on a pipe that nobody reads (a stuck log collector): the
// service goes on answering; the lines it could not write are counted, and
// the count is logged once the pipe is read again.
TEST_F(netprintQuaydOperation, UnreadLogPipeDoesNotStopTheService) {
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(log[1], F_SETPIPE_SZ, 4096), 0);  // full after a few dozen lines
    auto quayd = std::make_unique<QuaydProcess>(kBin, "/tmp", std::vector<std::string>{}, log[1]);
    close(log[1]);
    ASSERT_TRUE(quayd->wait_listening(kPrintPort, kStatusPort, kSlowMs));
    const std::string gpa = nptest::http_post("/printers/lp1", nptest::ipp_request(0x000B, 7));
    // A request a line, on one connection and on new ones, far more than the
    // pipe holds.
    {
        Client client(kPrintPort);
        for (int i = 0; i < 300; ++i) {
            HttpReply reply;
            ASSERT_TRUE(client.send(gpa) && client.read_reply(&reply, kSlowMs)) << i;
            ASSERT_EQ(reply.body.size(), 298u);
        }
    }
    for (int i = 0; i < 50; ++i) {
        Client client(kPrintPort);
        HttpReply reply;
        ASSERT_TRUE(client.send(gpa) && client.read_reply(&reply, kSlowMs)) << i;
    }
    Client late(kPrintPort);
    EXPECT_EQ(job_status(&late, "lp1", "printed while the log was stuck\n"), 0);
    EXPECT_TRUE(nptest::eventually(
        [] { return nptest::read_file(kTarget) == "printed while the log was stuck\n"; }, kSlowMs));

    // The pipe is read: the next request's line comes after the count of
    // what was missed.
    std::string before = read_available(log[0]);
    EXPECT_LT(before.size(), 4097u);
    EXPECT_EQ(late.send(gpa) ? 0 : -1, 0);
    HttpReply reply;
    ASSERT_TRUE(late.read_reply(&reply, kSlowMs));
    std::string after;
    ASSERT_TRUE(nptest::eventually(
        [&] {
            after += read_available(log[0]);
            return contains(after, "Get-Printer-Attributes status 0x0000");
        },
        kSlowMs))
        << after;
    std::vector<std::string> lines = nptest::lines_of(after, "quayd-spool: ");
    ASSERT_GE(lines.size(), 2u) << after;
    EXPECT_TRUE(contains(lines[0], " log lines dropped: standard error was full")) << after;
    EXPECT_GT(std::atoi(lines[0].c_str() + std::strlen("quayd-spool: ")), 0) << lines[0];
    EXPECT_EQ(quayd->terminate(), 0);
    close(log[0]);
}

// Bytes of a client reach the log escaped: a request target with control
// bytes, and one without a space before its line end, each make one line
// that only the program starts.
TEST_F(netprintQuaydOperation, ClientBytesAreEscapedInTheLog) {
    auto quayd = start();
    const std::string body = nptest::ipp_request(0x000B, 8);
    const std::string head =
        "Content-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Client client(kPrintPort);
    HttpReply reply;
    ASSERT_TRUE(client.send("POST /printers/\x1b[2Jx\ry\vz\f\\q HTTP/1.1\r\n" + head + body));
    ASSERT_TRUE(client.read_reply(&reply, kSlowMs));
    ASSERT_TRUE(client.send("POST /printers/nospace\r\n" + head + body));
    ASSERT_TRUE(client.read_reply(&reply, kSlowMs));
    std::vector<std::string> lines;
    ASSERT_TRUE(nptest::eventually(
        [&] {
            lines = nptest::lines_of(quayd->output(), "quayd-spool: ");
            return lines.size() >= 2;
        },
        kSlowMs));
    EXPECT_EQ(lines[0],
              "quayd-spool: 127.0.0.1 \\x1b[2Jx\\x0dy\\x0bz\\x0c\\\\q Get-Printer-Attributes status "
              "0x0000, 0 bytes stored");
    EXPECT_EQ(
        lines[1],
        "quayd-spool: 127.0.0.1 nospace\\x0d\\x0a Get-Printer-Attributes status 0x0000, 0 bytes stored");
    // Nothing else: every line of the output is one the programs began.
    for (const std::string &line : nptest::lines_of(quayd->output(), "")) {
        EXPECT_TRUE(line.rfind("quayd", 0) == 0) << line;
    }
    EXPECT_EQ(quayd->terminate(), 0);
}

}  // namespace
