#include "netprint/spool/deadline.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "netprint/common/constants.h"

namespace {

volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_passed = 0;

void time_is_up(int) {
    int saved_errno = errno;
    g_passed = 1;
    if (g_fd >= 0) shutdown(g_fd, SHUT_RD);
    errno = saved_errno;
}

void set_timer(int seconds) {
    itimerval timer = {};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

int deadline_start(int fd) {
    char c;
    ssize_t n;
    do n = recv(fd, &c, 1, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    // Not a socket (a pipe in a test): nothing to wait for here.
    if (n <= 0 && !(n < 0 && errno == ENOTSOCK)) return -1;
    struct sigaction sa = {};
    sa.sa_handler = time_is_up;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0) return -1;
    g_fd = fd;
    g_passed = 0;
    set_timer(netprint::kRequestDeadlineSeconds);
    return 0;
}

void deadline_stop() { set_timer(0); }

bool deadline_passed() { return g_passed != 0; }
