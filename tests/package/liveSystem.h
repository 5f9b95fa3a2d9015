// A minimal Debian system booted with systemd-nspawn --boot inside the
// test's sandbox, for the package under a live service manager. Its root is
// an overlay: read-only layers kept in the build tree (the debootstrap root
// that tests/package/live-root makes, and that root with the package
// installed) below a writable layer in the sandbox's /tmp, so every test
// boots a fresh system and leaves nothing behind. It shares the sandbox's
// private loopback, so the test reaches its ports on 127.0.0.1; it runs in
// cgroups of its own; commands run in it through nsenter.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/package/packageHarness.h"

// The cached layers, in the build tree (tests/package/CMakeLists.txt).
struct LiveLayers {
    std::string root;       // minimal system: debootstrap minbase and systemd
    std::string installed;  // what installing the package changed on it
};
LiveLayers liveLayers();

// Why the minimal root is not there ("" when it is): the reason that
// tests/package/live-root gave, or that it has not run.
std::string liveRootMissing();

class LiveSystem {
public:
    LiveSystem() = default;
    ~LiveSystem();
    LiveSystem(const LiveSystem &) = delete;
    LiveSystem &operator=(const LiveSystem &) = delete;

    // Boots a system on layers (lowest first), with binds ("OUTSIDE:INSIDE",
    // as systemd-nspawn's --bind takes them), and waits until its service
    // manager has finished starting up. "" once it runs; otherwise why it
    // cannot boot here (the test skips with that).
    std::string boot(const std::vector<std::string> &layers, const std::vector<std::string> &binds = {});
    // Runs argv inside the system, as its root, to its end.
    CommandResult run(const std::vector<std::string> &argv);
    CommandResult shell(const std::string &script) { return run({"/bin/sh", "-c", script}); }
    // A path of the system as seen from outside (its merged root).
    std::string path(const std::string &inside) const { return merged_ + inside; }
    // The writable layer: every file the system changed since it booted.
    std::string changes() const { return upper_; }
    // Shuts the system down as the power button would and waits for it;
    // true when it ended by itself within the time allowed.
    bool powerOff();
    // What the system wrote on its console.
    std::string console() const { return readText(scratch_.file("console")); }

private:
    Scratch scratch_;
    std::string merged_, upper_;
    std::vector<std::string> cgroups_;
    pid_t nspawn_ = -1;
    pid_t leader_ = -1;
    bool mounted_ = false;
};
