#include "outside/quayd-output/quaydOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/job_list.h"
#include "netprint/common/signal_table.h"
#include "netprint/common/spool.h"

namespace {

constexpr int kOutputSignals[] = {SIGTERM, -1};

struct Destination {
    int kind;
    std::string target;
};

int deliver(const Destination &dest, int document, const std::string &job) {
    if (dest.kind == kPrinterPathEntry) return output_to_path(document, dest.target.c_str());
    return output_to_lp(document, dest.target.c_str(), job.c_str() + job.rfind('/') + 1);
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
    if (deliver(dest, document.get(), job) != 0) return 0;
    if (joblist_remove(printer, job.c_str()) != 0) {
        *delivered = job;
        return 0;
    }
    return 1;
}

void pause_poll() {
    timespec ts = {0, kOutputPollMs * 1000000L};
    nanosleep(&ts, nullptr);  // SIGTERM cuts it short
}

// Waits until no other instance delivers this printer's jobs and holds
// *lock from then on: quayd leaves its output programs running when it
// stops, so a restarted daemon starts a second one for each printer, and two
// would print every job twice. A lock that cannot be opened is done without.
void wait_for_printer(const char *printer, netprint::Fd *lock) {
    SpoolDir dir;
    if (spool_open(printer, &dir) == 0) lock->reset(spool_open_private(dir, kOutputLockName, O_RDONLY));
    // Tried at each poll rather than waited for, so that SIGTERM is seen.
    while (lock->get() >= 0 && stop_flag == 0 && flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        pause_poll();
    }
}

}  // namespace

int output_to_path(int document, const char *target) {
    netprint::Fd out(open(target, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
    if (out.get() < 0) return -1;
    char block[netprint::kCopyBlockSize];
    for (;;) {
        ssize_t n = netprint::read_some(document, block, sizeof block);
        if (n == 0) return 0;
        if (n < 0 || netprint::write_all(out.get(), block, static_cast<std::size_t>(n)) != 0) {
            return -1;
        }
    }
}

int output_to_lp(int document, const char *queue, const char *title) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(document, STDIN_FILENO);
        char *argv[] = {const_cast<char *>(kLpProgram), const_cast<char *>("-d"),  const_cast<char *>(queue),
                        const_cast<char *>("-t"),       const_cast<char *>(title), nullptr};
        execvp(kLpProgram, argv);
        _exit(127);
    }
    int status = 0;
    pid_t r;
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int output_run(const char *printer) {
    const PrinterEntry *entry = nullptr;
    if (conf_find_printer(netprint::kConfPath, printer, &entry) != 1) return -1;
    Destination dest = {entry->kind, entry->target};
    if (signal_table_install(kOutputSignals, 0) != 0) return -1;
    netprint::Fd lock;
    wait_for_printer(printer, &lock);
    std::string delivered;
    while (stop_flag == 0) {
        if (take_job(printer, dest, &delivered) == 0 && stop_flag == 0) pause_poll();
    }
    signal_table_restore();
    return 0;
}
