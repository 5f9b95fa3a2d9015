// Ending a daemon that restarts its child whenever the child ends, and that
// leaves the child running when it ends itself (as quayd does on SIGTERM).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/common/emulation.h"
#include "tests/common/processTree.h"

namespace {

// The shell waits for its child and starts a new one when it ends; SIGTERM
// ends the shell alone. "ready" on its output once the first child runs.
constexpr char kRestartingDaemon[] = "trap 'exit 0' TERM; while :; do sleep 1000 & echo ready; wait $!; done";

// Reads the next "ready" (10 s at most), then waits until the new child
// runs sleep: a signal sent to it between its fork and its exec can be lost
// in the shell's handling.
bool wait_ready(int fd, pid_t daemon) {
    char line[6];
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line)) {
        return false;
    }
    for (int waited = 0; waited < 10000; waited += 10) {
        std::vector<pid_t> children = processChildren(daemon);
        std::ifstream comm("/proc/" + std::to_string(children.empty() ? 0 : children[0]) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "sleep") return true;
        usleep(10000);
    }
    return false;
}

// Starts the daemon in a subreaper test process and waits until its first
// child runs; *ready then carries each later "ready", *known the test's
// children before it.
pid_t start_daemon(int *ready, std::vector<pid_t> *known) {
    int p[2];
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe(p) != 0) return -1;
    *known = processChildren(getpid());
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl("/bin/sh", "sh", "-c", kRestartingDaemon, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    *ready = p[0];
    return pid > 0 && wait_ready(*ready, pid) ? pid : -1;
}

// qemu-user (7.2) refuses PR_SET_CHILD_SUBREAPER, on which both cases
// stand: the daemon's orphans would leave the test.
constexpr char kNoSubreaper[] = "qemu-user refuses PR_SET_CHILD_SUBREAPER";

TEST(processTree, EndsADaemonThatRestartsItsChildAndEveryChildItLeaves) {
    if (kSuiteEmulated) GTEST_SKIP() << kNoSubreaper;
    std::vector<pid_t> known;
    int ready = -1;
    pid_t daemon = start_daemon(&ready, &known);
    ASSERT_GT(daemon, 0);
    close(ready);
    std::vector<pid_t> first = processChildren(daemon);
    ASSERT_EQ(first.size(), 1u);

    int status = -1;
    std::vector<pid_t> collected = processTreeEnd(daemon, 5000, &status);
    EXPECT_EQ(collected, first);
    ASSERT_TRUE(WIFEXITED(status)) << "the daemon was killed, not ended by SIGTERM";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Neither the child nor a restarted one is left.
    EXPECT_EQ(processTreeLeftBehind(known), std::vector<std::string>{});
    EXPECT_NE(kill(first[0], 0), 0);
}

// The naive order, children first and then the daemon, leaves a restarted
// child behind: what processTreeLeftBehind is there to catch.
TEST(processTree, LeftBehindNamesWhatANaiveStopLeaves) {
    if (kSuiteEmulated) GTEST_SKIP() << kNoSubreaper;
    std::vector<pid_t> known;
    int ready = -1;
    pid_t daemon = start_daemon(&ready, &known);
    ASSERT_GT(daemon, 0);
    pid_t first = processChildren(daemon).at(0);
    kill(first, SIGTERM);
    // The daemon has started the next child once it says so again.
    ASSERT_TRUE(wait_ready(ready, daemon));
    close(ready);
    int status = -1;
    kill(daemon, SIGTERM);
    waitpid(daemon, &status, 0);
    // The restarted child (named sh or sleep, before or after its exec).
    std::vector<std::string> left = processTreeLeftBehind(known);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].rfind(std::to_string(first) + " ", 0), 0u) << left[0];
}

}  // namespace
