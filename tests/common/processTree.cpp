#include "tests/common/processTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr long kPollNs = 5 * 1000000L;

std::string readProc(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "/proc/PID/stat": "PID (NAME) STATE PPID ...", NAME may hold blanks and
// parentheses. False when the process is gone.
bool statOf(pid_t pid, char *state, pid_t *parent) {
    std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", state, &ppid) != 2) {
        return false;
    }
    *parent = ppid;
    return true;
}

// Whether `pid` is still to be waited for: there and not yet collected. A
// child of ours is collected here once it has ended; any other process
// counts as ended when it is a zombie (its parent collects it).
bool running(pid_t pid, int *status) {
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) {
        if (status) *status = st;
        return false;
    }
    if (got == 0) return true;
    char state;
    pid_t parent;
    return statOf(pid, &state, &parent) && state != 'Z' && state != 'X';
}

void nap() {
    timespec ts = {0, kPollNs};
    nanosleep(&ts, nullptr);
}

// Waits for each of `pids` to end; SIGKILL for those still there after
// `timeoutMs` (and then waits for them too).
void waitEnded(const std::vector<pid_t> &pids, int timeoutMs, int *status) {
    for (long waited = 0; waited <= timeoutMs * 1000000L; waited += kPollNs) {
        if (std::none_of(pids.begin(), pids.end(), [&](pid_t p) { return running(p, status); })) return;
        nap();
    }
    for (pid_t p : pids) kill(p, SIGKILL);
    while (std::any_of(pids.begin(), pids.end(), [&](pid_t p) { return running(p, status); })) nap();
}

void stopBelow(pid_t parent, std::vector<pid_t> *collected) {
    for (pid_t child : processChildren(parent)) {
        if (kill(child, SIGSTOP) != 0) continue;
        collected->push_back(child);
        stopBelow(child, collected);
    }
}

}  // namespace

std::vector<pid_t> processChildren(pid_t parent) {
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    if (!dir) return found;
    while (dirent *e = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        char state;
        pid_t ppid;
        if (pid > 0 && statOf(pid, &state, &ppid) && ppid == parent) found.push_back(pid);
    }
    closedir(dir);
    return found;
}

std::vector<pid_t> processTreeEnd(pid_t daemon, int timeoutMs, int *status) {
    *status = -1;
    std::vector<pid_t> collected;
    // 0 and -1 would signal the caller's process group or every process.
    if (daemon <= 0 || kill(daemon, SIGSTOP) != 0) return collected;
    stopBelow(daemon, &collected);
    kill(daemon, SIGTERM);
    kill(daemon, SIGCONT);
    waitEnded({daemon}, timeoutMs, status);
    for (pid_t p : collected) {
        kill(p, SIGTERM);
        kill(p, SIGCONT);
    }
    waitEnded(collected, timeoutMs, nullptr);
    return collected;
}

std::vector<std::string> processTreeLeftBehind(const std::vector<pid_t> &known) {
    std::vector<std::string> left;
    for (pid_t pid : processChildren(getpid())) {
        if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
        std::string name = readProc("/proc/" + std::to_string(pid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        char state;
        pid_t parent;
        // A zombie has ended; it is only collected.
        if (statOf(pid, &state, &parent) && state != 'Z')
            left.push_back(std::to_string(pid) + " (" + name + ")");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return left;
}
