/*
 * Runs a private cupsd and the CUPS commands that talk to it. start builds a directory tree under
 * root_, fills a private ServerBin with links and copied programs, and writes cups-files.conf and
 * cupsd.conf. It then forks cupsd in the foreground and polls lpstat until the scheduler answers.
 * run forks one command with CUPS_SERVER set to the socket and drains its pipes with poll;
 * queueEmpty and jobState are built on run. stop sends SIGTERM and reaps cupsd, killing it after
 * kStopTimeoutMs, and the destructor calls stop.
 */
#include "tests/common/privateCups.h"

#include "tests/common/sandboxPlaces.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";
constexpr const char *kCupsServerBin = "/usr/lib/cups";
// Used both as the poll timeout between bursts of command output and as the reap timeout
// afterwards, so a silent command can take about twice this long.
constexpr int kCommandTimeoutMs = 60000;
constexpr int kStopTimeoutMs = 10000;
// Backends are installed as the package installs them: executable by all,
// so the scheduler runs them as its own user, lp, not as root.
constexpr mode_t kBackendMode = 0755;

void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string joinLines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// Waits up to timeoutMs for pid; kills and collects it when it does not end.
int reap(pid_t pid, int timeoutMs) {
    int status = 0;
    // Polls every 10 ms, so a timeout of 10000 gives about 1001 checks before SIGKILL.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        // A process ended by a signal gives -1, the same as a failed wait.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    // The blocking wait after SIGKILL collects the process, so no zombie is left.
    waitpid(pid, &status, 0);
    return -1;
}

// The pointers point into the strings' own buffers, so texts must outlive the list and stay
// unchanged until execv has used it.
std::vector<char *> argList(std::vector<std::string> &texts) {
    std::vector<char *> list;
    for (std::string &text : texts) list.push_back(&text[0]);
    list.push_back(nullptr);
    return list;
}

}  // namespace

std::string privateCupsReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// For example, dir "/tmp/x" gives root_ "/tmp/x/cups" and socket "/tmp/x/cups/cups.sock".
PrivateCups::PrivateCups(const std::string &dir) : root_(dir + "/cups") {}

PrivateCups::~PrivateCups() { stop(); }

void PrivateCups::pause100ms() {
    timespec pause = {0, 100 * 1000000L};
    nanosleep(&pause, nullptr);
}

bool PrivateCups::start(const PrivateCupsOptions &options) {
    // Filters and backends run as the scheduler's user, lp, and must reach
    // their files; the directory above is the test's own scratch directory.
    std::string parent = root_.substr(0, root_.rfind('/'));
    if (chmod(parent.c_str(), 0755) != 0) return false;
    // The empty suffix makes root_ itself first, so every parent exists before its children. mkdir
    // fails on an existing directory, so a second start on the same dir returns false.
    for (const char *sub : {"", "/root", "/bin", "/bin/backend", "/bin/filter", "/spool", "/tmp", "/cache",
                            "/state", "/log", "/ppd"}) {
        if (mkdir((root_ + sub).c_str(), 0755) != 0) return false;
    }
    // Sticky and world-writable, so children running as lp can create files there.
    chmod((root_ + "/tmp").c_str(), 01777);
    std::string serverBin = options.serverBin;
    if (serverBin.empty()) {
        serverBin = root_ + "/bin";
        for (const char *sub : {"daemon", "notifier", "cgi-bin", "monitor", "driver"}) {
            symlink((std::string(kCupsServerBin) + "/" + sub).c_str(), (serverBin + "/" + sub).c_str());
        }
        for (const std::string &name : options.systemBackends) {
            symlink((std::string(kCupsServerBin) + "/backend/" + name).c_str(),
                    (serverBin + "/backend/" + name).c_str());
        }
        for (const std::string &name : options.systemFilters) {
            symlink((std::string(kCupsServerBin) + "/filter/" + name).c_str(),
                    (serverBin + "/filter/" + name).c_str());
        }
        // Own programs are copied with their modes rather than linked, and any failed copy ends
        // start with false.
        for (const auto &program : options.backends) {
            if (!sandboxInstall(program.first, serverBin + "/backend/" + program.second, kBackendMode))
                return false;
        }
        for (const auto &program : options.filters) {
            if (!sandboxInstall(program.first, serverBin + "/filter/" + program.second, 0755)) return false;
        }
    }
    // Each entry is one "Directive value" line of cups-files.conf, which places every file the
    // scheduler writes below root_.
    std::vector<std::string> files = {"ServerRoot " + root_ + "/root",
                                      "ServerBin " + serverBin,
                                      "DataDir /usr/share/cups",
                                      "RequestRoot " + root_ + "/spool",
                                      "TempDir " + root_ + "/tmp",
                                      "CacheDir " + root_ + "/cache",
                                      "StateDir " + root_ + "/state",
                                      "ErrorLog " + root_ + "/log/error_log",
                                      "AccessLog " + root_ + "/log/access_log",
                                      "PageLog " + root_ + "/log/page_log",
                                      "Printcap " + root_ + "/state/printcap",
                                      "FileDevice No"};
    for (const std::string &variable : options.setEnv) {
        // Only the first '=' splits, so "A=b=c" becomes "SetEnv A b=c".
        size_t equals = variable.find('=');
        files.push_back("SetEnv " + variable.substr(0, equals) + " " + variable.substr(equals + 1));
    }
    // The caller's lines follow the defaults.
    files.insert(files.end(), options.filesConf.begin(), options.filesConf.end());
    writeText(root_ + "/root/cups-files.conf", joinLines(files));
    // The scheduler listens only on the socket path, and the Location and Policy blocks allow
    // every request.
    std::vector<std::string> conf = {
        "Listen " + socket(), "LogLevel debug",   "MaxLogSize 0",
        "Browsing No",        "WebInterface No",  "PageLogFormat %p %j %u %T %P %C",
        "<Location />",       "Order allow,deny", "Allow all",
        "</Location>",        "<Policy default>", "<Limit All>",
        "Order deny,allow",   "</Limit>",         "</Policy>"};
    conf.insert(conf.end(), options.cupsdConf.begin(), options.cupsdConf.end());
    writeText(root_ + "/root/cupsd.conf", joinLines(conf));

    std::vector<std::string> argv = {
        "cupsd", "-f", "-c", root_ + "/root/cupsd.conf", "-s", root_ + "/root/cups-files.conf"};
    // Built before fork, so the child only has to call dup2 and execv.
    std::vector<char *> args = argList(argv);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execv(kCupsd, args.data());
        // If exec fails, the child exits with 127 and start fails when pollUntil times out.
        _exit(127);
    }
    // lpstat -r exits 0 also while the scheduler is not answering yet.
    return pollUntil([&] { return run({"lpstat", "-r"}).out == "scheduler is running\n"; });
}

void PrivateCups::stop() {
    // Calling stop twice, or before start, does nothing because pid_ is -1 then.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    reap(pid_, kStopTimeoutMs);
    pid_ = -1;
}

CupsCommandResult PrivateCups::run(const std::vector<std::string> &argvIn, const std::string &stdinText) {
    CupsCommandResult result = {-1, "", ""};
    std::vector<std::string> argv = argvIn;
    std::string program = "/usr/bin/" + argv[0];
    // Falls back to /usr/sbin for commands such as lpadmin that are not in /usr/bin.
    if (access(program.c_str(), X_OK) != 0) program = "/usr/sbin/" + argv[0];
    std::string server = "CUPS_SERVER=" + socket();
    int in[2], out[2], err[2];
    // With O_CLOEXEC, the child's copies of the unused pipe ends close at exec, and only the dup2
    // copies on 0-2 stay open.
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    std::vector<char *> args = argList(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        putenv(&server[0]);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    // The parent drops the child's ends, so reads see end of file once the child and its
    // descendants close theirs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Feeds standard input and gathers both outputs without letting either
    // pipe fill up.
    size_t fed = 0;
    // With no input, stdin is closed at once and the child reads end of file.
    if (stdinText.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // Non-blocking, so a write larger than the pipe buffer returns a partial count instead of
        // stalling the reads.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    std::string *sinks[] = {&result.out, &result.err};
    int fds[] = {out[0], err[0]};
    while (fds[0] >= 0 || fds[1] >= 0) {
        // poll ignores entries whose fd is -1, so closed streams drop out of the watch.
        pollfd watch[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in[1], POLLOUT, 0}};
        // Neither a timeout nor a poll error retries, and whatever has been read so far is kept.
        if (poll(watch, 3, kCommandTimeoutMs) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (watch[i].revents == 0) continue;
            char block[4096];
            ssize_t got = read(fds[i], block, sizeof block);
            if (got > 0) {
                sinks[i]->append(block, got);
            } else if (got == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (in[1] >= 0 && watch[2].revents != 0) {
            ssize_t put = write(in[1], stdinText.data() + fed, stdinText.size() - fed);
            if (put > 0) fed += put;
            // Stdin is closed once fully fed, or on an error other than a full pipe or an
            // interrupt.
            if (fed == stdinText.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    // Whatever is still open after an early break is closed here.
    for (int fd : {fds[0], fds[1], in[1]}) {
        if (fd >= 0) close(fd);
    }
    result.status = reap(pid, kCommandTimeoutMs);
    return result;
}

bool PrivateCups::queueEmpty(const std::string &queue) {
    CupsCommandResult jobs = run({"lpstat", "-o", queue});
    // Both checks are needed: lpstat prints nothing when it fails too.
    return jobs.status == 0 && jobs.out.empty();
}

std::string PrivateCups::jobState(int id) {
    // lpstat prints no job states; the scheduler's own Get-Job-Attributes
    // answer does. ipptool reaches the local socket through a host name
    // that is the socket's path, percent-encoded.
    std::string host;
    // For example, "/tmp/x/cups/cups.sock" becomes "%2Ftmp%2Fx%2Fcups%2Fcups.sock".
    for (char c : socket()) host += c == '/' ? std::string("%2F") : std::string(1, c);
    std::string test = root_ + "/tmp/job-state.test";
    writeText(test,
              "{\nOPERATION Get-Job-Attributes\nGROUP operation-attributes-tag\n"
              "ATTR charset attributes-charset utf-8\n"
              "ATTR naturalLanguage attributes-natural-language en\n"
              "ATTR uri job-uri $uri\nATTR name requesting-user-name root\n"
              "DISPLAY job-state\n}\n");
    // ipptool puts the URI given here in place of $uri, so the request names the job.
    CupsCommandResult got = run({"ipptool", "-c", "ipp://" + host + "/jobs/" + std::to_string(id), test});
    // -c prints a header line, then the value.
    size_t line = got.out.find('\n');
    if (got.status != 0 || line == std::string::npos) return "";
    std::string value = got.out.substr(line + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

// This path is the ErrorLog written to cups-files.conf by start.
std::string PrivateCups::errorLog() const { return privateCupsReadFile(root_ + "/log/error_log"); }

std::string PrivateCups::pageLog() const { return privateCupsReadFile(root_ + "/log/page_log"); }
