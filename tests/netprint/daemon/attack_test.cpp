// Another local account against a running quayd whose printer waits (its
// device is a FIFO that nobody reads yet): every attempt on the waiting
// jobs, the printer's directory, the job list and its lock is refused by the
// file system, and once the device is read every acknowledged job comes out
// exactly once, in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kBin = "/tmp/bin";
const std::string kDevice = "/tmp/printer.fifo";
const std::string kDir = "/var/spool/quayd/lp1";
const std::string kList = kDir + "/quayd-job-list";

// An account that nothing on the machine uses.
uid_t unused_uid() {
    uid_t uid = 4242;
    while (getpwuid(uid) != nullptr) ++uid;
    return uid;
}

struct Outcome {
    int status = -1;
    std::string err;
};

// Runs `command` with /bin/sh as `uid` (its group the same number, no
// supplementary groups).
Outcome run_as(uid_t uid, const std::string &command) {
    int err[2];
    if (pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        std::string id = std::to_string(uid);
        execlp("setpriv", "setpriv", "--reuid", id.c_str(), "--regid", id.c_str(), "--clear-groups",
               "/bin/sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    Outcome out;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) out.err.append(buf, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
    return out;
}

// What can be read from the FIFO now, without waiting for a writer.
std::string drain(int fifo) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fifo, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

bool print(nptest::Client *client, const std::string &document) {
    if (!client->send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, 21, "", document)))) {
        return false;
    }
    nptest::HttpReply reply;
    return client->read_reply(&reply) && reply.body.size() == 104u &&
           reply.body.substr(2, 2) == std::string("\0\0", 2);
}

TEST(netprintQuaydAttack, AnotherAccountCannotTouchWaitingJobs) {
    ASSERT_TRUE(nptest::set_up_road(kBin, kDevice));
    ASSERT_EQ(unlink(kDevice.c_str()), 0);
    ASSERT_EQ(mkfifo(kDevice.c_str(), 0600), 0);
    const uid_t attacker = unused_uid();
    // A file of the attacker's, to be made world-writable through the lock.
    const std::string victim = "/tmp/victim";
    ASSERT_TRUE(nptest::write_file(victim, "mine\n"));
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(chown(victim.c_str(), attacker, attacker), 0);

    nptest::QuaydProcess quayd(kBin, "/tmp");
    ASSERT_TRUE(quayd.wait_listening(22222, 22223)) << quayd.output();
    nptest::Client client(22222);
    const std::vector<std::string> documents = {"first job\n", std::string(200000, 's'), "third job\n"};
    for (const std::string &document : documents) ASSERT_TRUE(print(&client, document));
    const std::vector<std::string> jobs = nptest::read_lines(kList);
    ASSERT_EQ(jobs.size(), documents.size());
    // The output program has taken its printer (its lock is the last entry
    // it makes) and waits on the device.
    ASSERT_TRUE(nptest::eventually([] { return nptest::exists(kDir + "/quayd-output.lock"); }));
    const std::vector<std::string> entries = nptest::list_dir(kDir);

    const std::string &job = jobs[1];
    const struct {
        const char *what;
        std::string command;
    } attacks[] = {
        {"delete a waiting job", "rm -f " + job},
        {"replace its content", "echo attacker > " + job},
        {"read it", "cat " + job},
        {"move it to another printer", "mv " + job + " /tmp/"},
        {"list the printer's directory", "ls " + kDir},
        {"swap the printer's directory for a link", "mv " + kDir + " /tmp/lp1"},
        {"add a directory beside it", "ln -s /etc /var/spool/quayd/lp2"},
        {"plant a hard link as the lock",
         "ln " + victim + " " + kList + ".lock.new && mv " + kList + ".lock.new " + kList + ".lock"},
        {"hold the lock", "flock " + kList + ".lock true"},
        {"plant a directory at the temporary copy's name", "mkdir '" + kList + ".$$$'"},
        {"list another file", "echo /etc/shadow >> " + kList},
    };
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.what);
        Outcome out = run_as(attacker, a.command);
        EXPECT_NE(out.status, 0);
        EXPECT_NE(out.err.find("Permission denied"), std::string::npos) << out.err;
    }
    // The file system is the proof: everything is as quayd left it.
    EXPECT_EQ(nptest::list_dir(kDir), entries);
    EXPECT_EQ(nptest::read_lines(kList), jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(nptest::read_file(jobs[i]), documents[i]);
    EXPECT_EQ(nptest::list_dir("/var/spool/quayd"), (std::vector<std::string>{".quayd.conf", "lp1"}));
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);

    // Service goes on: a job sent after the attempts is acknowledged too.
    std::vector<std::string> sent = documents;
    sent.push_back("after the attempts\n");
    ASSERT_TRUE(print(&client, sent.back()));

    std::string want;
    for (const std::string &document : sent) want += document;
    int fifo = open(kDevice.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    std::string got;
    EXPECT_TRUE(nptest::eventually(
        [&] {
            got += drain(fifo);
            return got.size() >= want.size();
        },
        20000));
    EXPECT_TRUE(nptest::eventually([] { return nptest::read_lines(kList).empty(); }, 20000));
    // Nothing came twice: once the list is empty, nothing more is written.
    got += drain(fifo);
    close(fifo);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(quayd.terminate(), 0);
    // Requests and deliveries are logged; nothing went wrong for the daemon.
    EXPECT_EQ(nptest::lines_of(nptest::without_start_stop(quayd.output()), "quayd: "),
              std::vector<std::string>{});
    EXPECT_EQ(nptest::lines_of(quayd.output(), "quayd-output: lp1: delivered ").size(), 4u);
}

}  // namespace
