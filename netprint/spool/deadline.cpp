#include "netprint/spool/deadline.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "netprint/common/constants.h"

namespace {

// What the timer keeps, when it fires.
enum Watch : int { kNothing = 0, kHeader = 1, kBody = 2 };

volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_watch = kNothing;
volatile sig_atomic_t g_passed = 0;
// Body bytes come in the current window, counted up to what it needs.
volatile sig_atomic_t g_window_bytes = 0;

constexpr long kWindowNeeds = netprint::kBodyMinRate * netprint::kBodyRateWindowSeconds;
static_assert(kWindowNeeds <= 0x7fffffff, "a window's count fits a sig_atomic_t");

void cut_off() {
    g_passed = 1;
    g_watch = kNothing;
    if (g_fd >= 0) shutdown(g_fd, SHUT_RD);
}

void time_is_up(int) {
    int saved_errno = errno;
    if (g_watch == kHeader) {
        cut_off();
    } else if (g_watch == kBody) {
        // A window (the grace first) has passed: it must have brought its
        // share, and the next one starts empty.
        if (g_window_bytes < kWindowNeeds) {
            cut_off();
        } else {
            g_window_bytes = 0;
        }
    }
    errno = saved_errno;
}

// Whether the timer may be running (kept by the main flow only).
bool g_armed = false;

void set_timer(int first_seconds, int every_seconds) {
    g_armed = first_seconds > 0;
    itimerval timer = {};
    timer.it_value.tv_sec = first_seconds;
    timer.it_interval.tv_sec = every_seconds;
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
    // The body's windows tick while all is well: calls they interrupt go on.
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) return -1;
    g_fd = n < 0 ? -1 : fd;
    g_passed = 0;
    g_watch = kHeader;
    set_timer(netprint::kRequestDeadlineSeconds, 0);
    return 0;
}

void deadline_stop() {
    g_watch = kNothing;
    if (g_armed) set_timer(0, 0);
}

void body_rate_start() {
    if (g_fd < 0) return;
    g_window_bytes = 0;
    g_watch = kBody;
    set_timer(netprint::kBodyGraceSeconds, netprint::kBodyRateWindowSeconds);
}

void body_data(std::size_t n) {
    long sum =
        g_window_bytes + static_cast<long>(n < static_cast<std::size_t>(kWindowNeeds) ? n : kWindowNeeds);
    g_window_bytes = static_cast<sig_atomic_t>(sum < kWindowNeeds ? sum : kWindowNeeds);
}

void body_rate_stop() { deadline_stop(); }

bool deadline_passed() { return g_passed != 0; }
