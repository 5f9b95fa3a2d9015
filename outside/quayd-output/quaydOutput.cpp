#include "outside/quayd-output/quaydOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "netprint/common/conf.h"
#include "netprint/common/conf_served.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/job_list.h"
#include "netprint/common/log.h"
#include "netprint/common/signal_table.h"
#include "netprint/common/spool.h"

namespace {

constexpr int kOutputSignals[] = {SIGTERM, SIGHUP, -1};

// SIGTERM and SIGHUP are held except while the program waits (wait_for),
// so that one that comes just before a wait still ends it.
sigset_t g_wait_mask;

// Waits up to `ms` for `pfd` (or only the time, when null), or until a
// signal comes. poll's result.
int wait_for(pollfd *pfd, long ms) {
    timespec ts = {static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L};
    return ppoll(pfd, pfd ? 1 : 0, &ts, &g_wait_mask);
}

// SIGHUP: the printer's line changed; the program ends once its current
// job is out, to be started again on the new line.
bool between_jobs_stop() { return stop_flag != 0 || reload_flag != 0; }

struct Destination {
    int kind;
    std::string target;
};

// Whether the printer's device could not be opened or written to, and the
// wait before the next try: it doubles from kOutputPollMs up to
// kDeviceRetryMaxMs, so a printer that is off for hours is not tried ten
// times a second. Only the first failure of a run and the recovery are
// logged.
struct DeviceState {
    bool failing = false;
    bool opened = false;  // the run of failures is of writes, not opens
    long retry_ms = 0;
};

DeviceState g_device;

// What the program is doing, for quayd-jobs: one line in kOutputStateName
// in the printer's directory, rewritten on each change.
struct Progress {
    netprint::Fd state;      // the state file, or -1
    const char *shown = "";  // the state last written
    std::string printer;     // for the log
    std::string job;         // the job being delivered, "PRINTER/NAME"
};

Progress g_progress;

void show_state(const char *state) {
    if (g_progress.state.get() < 0 || std::strcmp(state, g_progress.shown) == 0) return;
    g_progress.shown = state;
    std::string line = std::string(state) + "\n";
    if (ftruncate(g_progress.state.get(), 0) == 0) {
        ssize_t n = pwrite(g_progress.state.get(), line.data(), line.size(), 0);
        (void)n;  // only shown to the administrator
    }
}

long long monotonic_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A device that stays open and takes no data for kOutputStallSeconds: logged
// once, and once more when it takes data again.
struct Stall {
    long long since = 0;  // the last time the device took data
    bool logged = false;
};

void stall_check(Stall *s, const char *target) {
    if (s->logged || monotonic_ms() - s->since < kOutputStallSeconds * 1000LL) return;
    s->logged = true;
    show_state(kStateStalled);
    log_message(LOG_WARNING, "%s: delivery of %s stalled: %s has taken no data for %d s",
                g_progress.printer.c_str(), g_progress.job.c_str(), target, kOutputStallSeconds);
}

void stall_over(Stall *s) {
    s->since = monotonic_ms();
    if (!s->logged) return;
    s->logged = false;
    show_state(kStateDelivering);
    log_message(LOG_INFO, "%s: delivery of %s goes on", g_progress.printer.c_str(), g_progress.job.c_str());
}

void device_failed(const char *printer, const std::string &target, const char *what, int err) {
    show_state(kStateWaitingForDevice);
    if (!g_device.failing) {
        log_message(LOG_ERR, "%s: cannot %s %s: %s; trying again", printer, what, target.c_str(),
                    std::strerror(err));
        g_device.failing = true;
        g_device.retry_ms = kOutputPollMs;
    }
    g_device.retry_ms = std::min(2 * g_device.retry_ms, kDeviceRetryMaxMs);
}

void device_worked(const char *printer, const std::string &target) {
    if (g_device.failing) {
        log_message(LOG_INFO, "%s: %s %s", printer, target.c_str(),
                    g_device.opened ? "takes data again" : "is open again");
    }
    g_device = DeviceState{};
}

int deliver(const char *printer, const Destination &dest, int document, const std::string &job) {
    struct stat st;
    long long bytes = fstat(document, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // The name quayd-spool logged it under and quayd-jobs lists.
    g_progress.job = std::string(printer) + "/" + job.substr(job.rfind('/') + 1);
    if (!g_device.failing) show_state(kStateDelivering);
    int result;
    if (dest.kind == kPrinterPathEntry) {
        result = output_to_path(document, dest.target.c_str());
        if (result == kOutputStopped) return -1;
        if (result == kOutputNotOpened || result == kOutputNotWritten) {
            // A failed write leaves the job first on the list, to be sent
            // again whole once the device takes data.
            int err = errno;
            g_device.opened = result == kOutputNotWritten;
            device_failed(printer, dest.target, result == kOutputNotOpened ? "open" : "write to", err);
            return -1;
        }
        if (result == 0) device_worked(printer, dest.target);
    } else {
        result = output_to_lp(document, dest.target.c_str(), job.c_str() + job.rfind('/') + 1);
        if (result == kOutputStopped) return -1;
    }
    if (result != 0) {
        log_message(LOG_ERR, "%s: %s not delivered to %s; trying again", printer, g_progress.job.c_str(),
                    dest.target.c_str());
        return -1;
    }
    log_message(LOG_INFO, "%s: delivered %s to %s, %lld bytes", printer, g_progress.job.c_str(),
                dest.target.c_str(), bytes);
    return 0;
}

// Takes the printer's oldest job: 1 when the list moved on, 0 when there was
// nothing to take or the job must wait for the next poll. *delivered holds a
// job that went out but could not be taken off the list: only its removal
// is tried again, so a list that cannot be rewritten never prints a
// document over and over.
int take_job(const char *printer, const Destination &dest, std::string *delivered) {
    const char *first = joblist_first(printer);
    if (!first) return 0;
    std::string job = first;
    if (!delivered->empty() && job == *delivered) {
        if (joblist_remove(printer, job.c_str()) != 0) return 0;
        delivered->clear();
        return 1;
    }
    netprint::Fd document;
    int opened = spool_open_document(printer, job.c_str(), &document);
    if (opened < 0) return 0;
    // A line that names no document of this printer, or a document that is
    // gone or is not a plain file of ours, is dropped unread: its line alone
    // goes, and whatever it names is left alone.
    if (opened == 0) return joblist_drop(printer, job.c_str()) == 0 ? 1 : 0;
    if (deliver(printer, dest, document.get(), job) != 0) return 0;
    if (joblist_remove(printer, job.c_str()) != 0) {
        *delivered = job;
        return 0;
    }
    return 1;
}

void pause_ms(long ms) { wait_for(nullptr, ms); }

void pause_poll() { pause_ms(kOutputPollMs); }

// Waits until no other instance delivers this printer's jobs and holds
// *lock from then on: quayd leaves its output programs running when it
// stops, so a restarted daemon starts a second one for each printer, and two
// would print every job twice. A lock that cannot be opened is done without.
void wait_for_printer(const char *printer, netprint::Fd *lock) {
    SpoolDir dir;
    if (spool_open(printer, &dir) == 0) {
        lock->reset(spool_open_private(dir, netprint::kOutputLockName, O_RDONLY));
        g_progress.state.reset(spool_open_private(dir, netprint::kOutputStateName, O_RDWR));
    }
    // Tried at each poll rather than waited for, so that SIGTERM is seen.
    while (lock->get() >= 0 && !between_jobs_stop() && flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        pause_poll();
    }
}

}  // namespace

int output_to_path(int document, const char *target) {
    // Non-blocking: a printer that stopped reading must not hold the
    // program past SIGTERM; its writes are waited for with ppoll instead.
    netprint::Fd out(open(target, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (out.get() < 0) return kOutputNotOpened;
    char block[netprint::kCopyBlockSize];
    Stall stall;
    stall.since = monotonic_ms();
    // A device whose driver cannot be polled reads as ready at once; a
    // write it refuses right after that is waited for with a pause
    // instead, so that a busy printer does not make the program spin.
    bool polled_ready = false;
    for (;;) {
        ssize_t n = netprint::read_some(document, block, sizeof block);
        if (n == 0) return 0;
        if (n < 0) return -1;
        for (ssize_t done = 0; done < n;) {
            if (stop_flag != 0) return kOutputStopped;
            stall_check(&stall, target);
            ssize_t w = write(out.get(), block + done, static_cast<std::size_t>(n - done));
            if (w > 0) {
                done += w;
                polled_ready = false;
                stall_over(&stall);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) return kOutputNotWritten;
            if (w == 0) {
                errno = EIO;
                return kOutputNotWritten;
            }
            if (polled_ready) {
                polled_ready = false;
                wait_for(nullptr, kBusyDevicePauseMs);
                continue;
            }
            pollfd pfd = {out.get(), POLLOUT, 0};
            polled_ready = wait_for(&pfd, kOutputPollMs) > 0;
            if (polled_ready && (pfd.revents & (POLLERR | POLLHUP)) != 0 && (pfd.revents & POLLOUT) == 0) {
                errno = EIO;
                return kOutputNotWritten;
            }
        }
    }
}

int output_to_lp(int document, const char *queue, const char *title) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &g_wait_mask, nullptr);
        dup2(document, STDIN_FILENO);
        char *argv[] = {const_cast<char *>(kLpProgram), const_cast<char *>("-d"),  const_cast<char *>(queue),
                        const_cast<char *>("-t"),       const_cast<char *>(title), nullptr};
        execvp(kLpProgram, argv);
        _exit(127);
    }
    int status = 0;
    pid_t r;
    bool stopped = false;
    // Watched, not waited for blindly: SIGTERM ends lp too.
    while ((r = waitpid(pid, &status, WNOHANG)) == 0) {
        if (stop_flag != 0 && !stopped) {
            kill(pid, SIGTERM);
            stopped = true;
        }
        pause_ms(kLpWatchMs);
    }
    if (stopped) return kOutputStopped;
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int output_run(const char *printer) {
    const PrinterEntry *entry = nullptr;
    if (conf_find_printer(conf_lookup_path(), printer, &entry) != 1) {
        log_message(LOG_ERR, "%s: not a printer of %s", printer, netprint::kConfPath);
        return -1;
    }
    Destination dest = {entry->kind, entry->target};
    sigset_t held, mask;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &held, &mask) != 0) return -1;
    g_wait_mask = mask;
    sigdelset(&g_wait_mask, SIGTERM);
    sigdelset(&g_wait_mask, SIGHUP);
    if (signal_table_install_handler(kOutputSignals, 0, handle_daemon_signal) != 0) return -1;
    netprint::Fd lock;
    wait_for_printer(printer, &lock);
    g_progress.printer = printer;
    std::string delivered;
    while (!between_jobs_stop()) {
        if (!g_device.failing) show_state(kStateIdle);
        if (take_job(printer, dest, &delivered) == 0 && !between_jobs_stop()) {
            pause_ms(g_device.failing ? g_device.retry_ms : kOutputPollMs);
        }
    }
    signal_table_restore();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    return 0;
}
