#include "tests/package/liveSystem.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/backend/backendHarness.h"
#include "tests/common/privateCups.h"
#include "tests/common/processTree.h"

namespace {

// Starting the service manager takes about a second on an idle machine;
// a loaded one is given far more.
constexpr int kBootTimeoutMs = 120000;
constexpr int kPowerOffTimeoutMs = 60000;
// The cgroup hierarchies a system may be given a group of its own in: the
// named one of a hybrid set-up, the unified one beside it, or the unified
// one alone.
const char *const kCgroupRoots[] = {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"};
// The environment of commands run inside: the system's own PATH, and
// systemctl's and journalctl's output as plain text.
const std::vector<std::string> kInsideEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                             "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "LANG=C.UTF-8",
                                             "DEBIAN_FRONTEND=noninteractive"};

// The last lines of a console's text, without its carriage returns.
std::string lastLines(const std::string &text, size_t count) {
    size_t at = text.size();
    for (size_t seen = 0; at > 0 && seen <= count;) {
        if (text[--at] == '\n') ++seen;
    }
    std::string tail;
    for (char c : text.substr(at)) {
        if (c != '\r') tail += c;
    }
    return tail;
}

// Removes a cgroup and the groups the system made below it, deepest first.
void removeCgroup(const std::string &dir) {
    nftw(
        dir.c_str(),
        [](const char *name, const struct stat *, int type, FTW *) {
            if (type == FTW_DP) rmdir(name);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

LiveLayers liveLayers() {
    return {PACKAGE_TEST_LIVE_ROOT, std::string(getenv("SUITE_BUILD_DIR")) + "/package-live/installed"};
}

std::string liveRootMissing() {
    std::string root = liveLayers().root;
    std::string reason = readText(root + ".unavailable");
    if (!reason.empty()) return reason;
    if (!isDirectory(root)) return "no minimal root at " + root + " (test package_live_root makes it)";
    return "";
}

LiveSystem::~LiveSystem() { powerOff(); }

std::string LiveSystem::boot(const std::vector<std::string> &layers, const std::vector<std::string> &binds) {
    if (scratch_.path.empty()) return "no scratch directory";
    for (const char *tool : {"/usr/bin/systemd-nspawn", "/usr/bin/nsenter"}) {
        if (access(tool, X_OK) != 0) return std::string("no ") + tool + " (tools/install-deps installs it)";
    }
    // The service manager's runtime directory of this machine stays out of
    // reach: systemd-nspawn keeps its locks and mount propagation there.
    if (mount("live-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return "cannot mount /run";
    upper_ = scratch_.file("upper");
    merged_ = scratch_.file("root");
    std::string work = scratch_.file("work");
    for (const std::string &dir : {upper_, merged_, work}) mkdir(dir.c_str(), 0755);
    std::string lower;
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        lower += (lower.empty() ? "" : ":") + *layer;
    }
    std::string options = "lowerdir=" + lower + ",upperdir=" + upper_ + ",workdir=" + work;
    if (mount("live-system", merged_.c_str(), "overlay", 0, options.c_str()) != 0) {
        return "cannot mount an overlay of " + lower + " here";
    }
    mounted_ = true;

    // Groups of its own in every hierarchy there is, so that its service
    // manager's groups do not meet another system's.
    std::string name = "live-system-" + std::to_string(getpid());
    std::string procs;
    for (const char *hierarchy : kCgroupRoots) {
        std::string dir = std::string(hierarchy) + "/" + name;
        if (access((std::string(hierarchy) + "/cgroup.procs").c_str(), W_OK) != 0) continue;
        if (mkdir(dir.c_str(), 0755) != 0) continue;
        cgroups_.push_back(dir);
        procs += " " + dir + "/cgroup.procs";
    }
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "SIGTERM", "--", "/bin/sh", "-c",
                                     // Into its groups first, so everything it starts is there too.
                                     "for procs in $0; do echo $$ >\"$procs\" || exit 1; done; exec \"$@\"",
                                     procs, "systemd-nspawn", "--quiet", "--directory", merged_, "--boot",
                                     "--register=no", "--keep-unit", "--console=read-only", "--machine", name,
                                     // Its journal stays in its own root.
                                     "--link-journal=no"};
    for (const std::string &bind : binds) argv.push_back("--bind=" + bind);
    std::vector<std::string> env = childEnvironment({"SYSTEMD_NSPAWN_LOCK=0"}, {});
    std::vector<char *> args = execList(argv), envp = execList(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, scratch_.file("console").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawnp(&nspawn_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        nspawn_ = -1;
        return "cannot start systemd-nspawn";
    }

    // The system's first process is systemd-nspawn's child running systemd.
    bool gone = false;
    PrivateCups::pollUntil(
        [&] {
            if (waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) {
                nspawn_ = -1;
                gone = true;
                return true;
            }
            for (pid_t child : processChildren(nspawn_)) {
                if (readText("/proc/" + std::to_string(child) + "/comm") == "systemd\n") leader_ = child;
            }
            return leader_ > 0;
        },
        kBootTimeoutMs);
    if (leader_ <= 0) {
        return std::string("systemd-nspawn cannot boot the system here") +
               (gone ? "" : " (no service manager started)") + ":\n" + lastLines(console(), 20);
    }
    // Until the manager listens on its socket, systemctl cannot reach it:
    // it says nothing, or "offline".
    CommandResult state;
    PrivateCups::pollUntil(
        [&] {
            state = run({"timeout", std::to_string(kBootTimeoutMs / 1000), "systemctl", "is-system-running",
                         "--wait"});
            return !state.out.empty() && state.out != "offline\n";
        },
        kBootTimeoutMs);
    if (state.out != "running\n" && state.out != "degraded\n") {
        return "the booted system did not finish starting (" + state.out + state.err + "):\n" +
               lastLines(console(), 20) + run({"systemctl", "--failed", "--no-legend"}).out;
    }
    return "";
}

CommandResult LiveSystem::run(const std::vector<std::string> &argv) {
    if (leader_ <= 0) return {-1, "", "the system is not running"};
    std::vector<std::string> command = {"nsenter", "--target", std::to_string(leader_), "--all", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return runCommand(command, kInsideEnv);
}

bool LiveSystem::powerOff() {
    bool clean = true;
    if (nspawn_ > 0) {
        // systemd-nspawn asks the system to power off on SIGTERM.
        kill(nspawn_, SIGTERM);
        int status;
        clean = reapChild(nspawn_, kPowerOffTimeoutMs, &status);
        nspawn_ = -1;
    }
    leader_ = -1;
    for (const std::string &dir : cgroups_) removeCgroup(dir);
    cgroups_.clear();
    if (mounted_) umount2(merged_.c_str(), MNT_DETACH);
    mounted_ = false;
    return clean;
}
