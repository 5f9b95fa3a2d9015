#include "tests/printerapp/appHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/common/loopback.h"

const char *const kPrinterApp = PRINTERAPP_TEST_PROGRAM;
const char *const kAppFilter = PRINTERAPP_TEST_FILTER;
const char *const kAppDriver = PRINTERAPP_TEST_DRIVER;

namespace {

constexpr const char *kSocket = "/run/zorvane-printer-app.sock";

// The PostScript program of a test document: a numbered text line and a box
// per page, and with strokes, that many more boxes on each.
std::string pagesProgram(int pages, int strokes) {
    std::ostringstream ps;
    ps << "%!PS-Adobe-3.0\n%%Pages: " << pages
       << "\n%%EndComments\n/Helvetica findfont 24 scalefont setfont\n";
    for (int page = 1; page <= pages; page++) {
        ps << "%%Page: " << page << " " << page << "\n72 720 moveto (Page " << page
           << ") show 72 72 200 200 rectstroke\n";
        if (strokes > 0)
            ps << "0 1 " << strokes - 1 << " { dup 500 mod 1 add exch 500 idiv 10 add 5 5 rectstroke } for\n";
        ps << "showpage\n";
    }
    ps << "%%EOF\n";
    return ps.str();
}

}  // namespace

std::string fixture(const std::string &name) {
    return std::string(getenv("SUITE_SOURCE_DIR")) + "/tests/printerapp/fixtures/" + name;
}

CommandResult runCommand(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
                         int timeoutMs, const std::string &cwd) {
    CommandResult result;
    char outName[] = "/tmp/appcmd-out.XXXXXX", errName[] = "/tmp/appcmd-err.XXXXXX";
    int out = mkstemp(outName), err = mkstemp(errName);
    if (out < 0 || err < 0) return result;
    unlink(outName);
    unlink(errName);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    initSchedulerSpawnAttr(&attr);
    std::vector<std::string> env = childEnvironment(setEnv, {});
    std::vector<std::string> args = argv;
    std::vector<char *> argList = execList(args), envList = execList(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argList[0], &actions, &attr, argList.data(), envList.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) {
        int status = 0;
        if (reapChild(pid, timeoutMs, &status) && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    for (auto [fd, text] : {std::make_pair(out, &result.out), std::make_pair(err, &result.err)}) {
        lseek(fd, 0, SEEK_SET);
        char block[4096];
        ssize_t n;
        while ((n = read(fd, block, sizeof block)) > 0) text->append(block, static_cast<size_t>(n));
        close(fd);
    }
    return result;
}

std::string httpGet(const std::string &path, int port) {
    int fd = connectLoopback(port);
    if (fd < 0) return "";
    std::string reply;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char block[4096];
        for (;;) {
            pollfd watch = {fd, POLLIN, 0};
            if (poll(&watch, 1, kWaitMs) <= 0) break;
            ssize_t n = read(fd, block, sizeof block);
            if (n <= 0) break;
            reply.append(block, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

int makeDocument(const std::string &path, const std::string &kind, int pages, int dpi, int strokes,
                 const std::string &paper) {
    std::string source = path + ".src.ps";
    writeFile(source, pagesProgram(pages, strokes));
    if (kind == "ps") return rename(source.c_str(), path.c_str());
    std::vector<std::string> gs = {
        "gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-r" + std::to_string(dpi), "-sOutputFile=" + path};
    if (paper == "4x6") {
        gs.insert(gs.end(), {"-dDEVICEWIDTHPOINTS=288", "-dDEVICEHEIGHTPOINTS=432", "-dFIXEDMEDIA"});
    } else {
        gs.push_back("-sPAPERSIZE=" + paper);
    }
    if (kind == "pdf") {
        gs.push_back("-sDEVICE=pdfwrite");
    } else if (kind == "jpeg") {
        gs.push_back("-sDEVICE=jpeggray");
    } else if (kind == "pwg-sgray8") {
        gs.insert(gs.end(), {"-sDEVICE=pwgraster", "-dcupsColorSpace=18", "-dcupsBitsPerColor=8"});
    } else if (kind == "pwg-black1") {
        gs.insert(gs.end(), {"-sDEVICE=pwgraster", "-dcupsColorSpace=3", "-dcupsBitsPerColor=1"});
    } else {
        return -1;
    }
    gs.push_back(source);
    CommandResult made = runCommand(gs);
    unlink(source.c_str());
    return made.status == 0 ? 0 : -1;
}

bool AppFixture::startPrinter(const ScratchDir &dir) {
    dirPath = dir.path;
    // The program's socket lies in /run when it runs as root: a private
    // one, in the test's own mount namespace.
    if (mount("app-run", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    ppd = dir.file("model.ppd");
    std::string text = readFile(std::string(getenv("SUITE_SOURCE_DIR")) + "/tools/demo.ppd");
    size_t at = text.find("*opvpDriver:");
    if (at == std::string::npos) return false;
    text.replace(at, text.find('\n', at) - at, std::string("*opvpDriver: \"") + kAppDriver + "\"");
    writeFile(ppd, text);
    record = dir.file("record");
    status = dir.file("status");
    hold = dir.file("hold");
    link = dir.file("printer");
    stateFile = dir.file("app.state");
    spool = dir.file("spool");
    writeFile(record, "");
    if (!emulator.start({kPrinterEmulator, "--link", link, "--record", record, "--status", status,
                         "--interval-ms", "50", "--hold", hold, "--group", "lp"},
                        {}, {}, -1))
        return false;
    if (!waitUntil([&] { return access(link.c_str(), F_OK) == 0; })) return false;
    char slave[PATH_MAX];
    if (realpath(link.c_str(), slave) == nullptr) return false;
    uri = std::string("echousb:") + slave;
    return true;
}

// For a sanitized build: what PAPPL itself keeps to the end is no leak of ours.
std::vector<std::string> appEnvironment() {
    return {"LSAN_OPTIONS=suppressions=" + std::string(getenv("SUITE_SOURCE_DIR")) +
            "/tests/printerapp/lsan.supp"};
}

bool AppFixture::startServer(const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {kPrinterApp, "server",
                                     "-o",        "log-level=debug",
                                     "-o",        "model-ppd=" + ppd,
                                     "-o",        "filter=" + std::string(kAppFilter),
                                     "-o",        "state-file=" + stateFile,
                                     "-o",        "spool-directory=" + spool};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server = std::make_unique<ChildProcess>();
    if (!server->start(argv, appEnvironment(), {}, -1)) return false;
    return waitUntil([&] { return access(kSocket, F_OK) == 0 && acceptsOn(kAppPort); }, 30000);
}

bool AppFixture::stopServer() {
    if (server->pid() <= 0) return true;
    app({"shutdown"});
    return server->wait(30000) == 0;
}

bool AppFixture::addQueue(const std::string &name) {
    CommandResult added = app({"add", "-d", name, "-m", "zorvane_demo", "-v", uri});
    if (added.status != 0) fprintf(stderr, "add: %s%s\n", added.out.c_str(), added.err.c_str());
    return added.status == 0;
}

CommandResult AppFixture::app(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kPrinterApp};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, appEnvironment());
}

CommandResult AppFixture::ipptool(const std::vector<std::string> &before,
                                  const std::vector<std::string> &files, const std::string &resource,
                                  const std::string &cwd) {
    std::vector<std::string> argv = {"ipptool"};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back("ipp://localhost:" + std::to_string(kAppPort) + resource);
    argv.insert(argv.end(), files.begin(), files.end());
    return runCommand(argv, {}, 60000, cwd);
}

namespace {

// The value of "name (type) = value" in ipptool's -v output.
std::string attributeOf(const std::string &out, const std::string &name) {
    for (const std::string &line : splitLines(out)) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, name.size() + 2, name + " (") != 0) continue;
        size_t equals = line.find(" = ");
        if (equals != std::string::npos) return line.substr(equals + 3);
    }
    return "";
}

}  // namespace

std::string AppFixture::printerAttribute(const std::string &name) {
    return attributeOf(ipptool({"-tv"}, {"get-printer-attributes.test"}).out, name);
}

std::string AppFixture::jobAttribute(int job, const std::string &name) {
    return attributeOf(ipptool({"-tv", "-d", "job_id=" + std::to_string(job)}, {fixture("get-job.test")}).out,
                       name);
}

int AppFixture::printFile(const std::string &path, const std::string &format) {
    CommandResult printed =
        ipptool({"-tv", "-f", path, "-d", "filetype=" + format}, {fixture("print-job.test")});
    std::string id = attributeOf(printed.out, "job-id");
    return id.empty() ? -1 : atoi(id.c_str());
}

std::string AppFixture::waitJobDone(int job, int timeoutMs) {
    std::string state;
    waitUntil(
        [&] {
            state = jobAttribute(job, "job-state");
            return state == "completed" || state == "aborted" || state == "canceled";
        },
        timeoutMs);
    return state;
}

std::vector<std::string> AppFixture::serverDescendants() {
    std::vector<std::string> found;
    if (server->pid() <= 0) return found;
    std::vector<pid_t> level = {server->pid()};
    while (!level.empty()) {
        std::vector<pid_t> next;
        for (pid_t parent : level) {
            for (pid_t child : liveChildren(parent)) {
                std::string comm = readFile("/proc/" + std::to_string(child) + "/comm");
                if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                found.push_back(std::to_string(child) + " " + comm);
                next.push_back(child);
            }
        }
        level = next;
    }
    return found;
}

std::string AppFixture::serverLogTail(size_t lines) {
    std::vector<std::string> all = splitLines(server->errText());
    std::string tail;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) tail += all[i] + "\n";
    return tail;
}

void AppFixture::stopPrinter() {
    if (emulator.pid() > 0) {
        unlink(hold.c_str());
        emulator.signal(SIGTERM);
        emulator.wait();
    }
}

AppFixture::~AppFixture() {
    if (server->pid() > 0) {
        server->signal(SIGTERM);
        server->wait();
    }
    stopPrinter();
}
