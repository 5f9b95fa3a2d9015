// The signal table shared by quayd and quayd-spool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "netprint/common/signal_table.h"

namespace {

void (*handler_of(int signo))(int) {
    struct sigaction sa;
    sigaction(signo, nullptr, &sa);
    return sa.sa_handler;
}

int flags_of(int signo) {
    struct sigaction sa;
    sigaction(signo, nullptr, &sa);
    return sa.sa_flags;
}

TEST(netprintSignalTable, InstallHandleRestore) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(signal_table_install(kDaemonSignals, SA_RESTART), 0);
    for (int signo : {SIGCHLD, SIGTERM, SIGPIPE}) {
        EXPECT_EQ(handler_of(signo), handle_signal);
        EXPECT_TRUE(flags_of(signo) & SA_RESTART);
    }

    // SIGTERM only sets the stop flag; SIGPIPE does nothing.
    stop_flag = 0;
    raise(SIGPIPE);
    EXPECT_EQ(stop_flag, 0);
    raise(SIGTERM);
    EXPECT_EQ(stop_flag, 1);

    // SIGCHLD collects every ended child at once: held back until all
    // three have ended, one delivery collects them all.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &chld, &old), 0);
    pid_t children[3];
    for (pid_t &child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(0);
    }
    for (pid_t child : children) {
        siginfo_t info;
        // Wait until each has ended, without collecting it.
        ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    }
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    signal_table_restore();
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN);
    EXPECT_EQ(handler_of(SIGCHLD), SIG_DFL);
}

TEST(netprintSignalTable, DaemonHandlingReloadsOnHangupAndLeavesChildrenToTheLoop) {
    ASSERT_EQ(signal_table_install_handler(kDaemonSignals, SA_RESTART, handle_daemon_signal), 0);
    stop_flag = 0;
    reload_flag = 0;
    raise(SIGHUP);
    EXPECT_EQ(reload_flag, 1);
    EXPECT_EQ(stop_flag, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(7);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    raise(SIGCHLD);
    // Still there for the daemon to collect, with its status.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WNOHANG), child);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    raise(SIGTERM);
    EXPECT_EQ(stop_flag, 1);
    signal_table_restore();
    EXPECT_EQ(handler_of(SIGHUP), SIG_DFL);
}

TEST(netprintSignalTable, SpoolTableWithoutFlags) {
    ASSERT_EQ(signal_table_install(kSpoolSignals, 0), 0);
    EXPECT_EQ(handler_of(SIGCHLD), handle_signal);
    EXPECT_FALSE(flags_of(SIGCHLD) & SA_RESTART);
    EXPECT_NE(handler_of(SIGTERM), handle_signal);
    signal_table_restore();
    EXPECT_EQ(handler_of(SIGCHLD), SIG_DFL);
}

}  // namespace
