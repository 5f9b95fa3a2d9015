// The package installed as an administrator installs it on a minimal
// Debian system (debootstrap minbase, booted with systemd-nspawn): apt
// brings everything the model's queue needs from the package's dependencies
// alone (no recommended packages), the scheduler lists the model, and
// lpadmin -m makes a queue with it. What the installation changed is kept in
// the build tree as the layer that the live service tests boot on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tests/common/privateCups.h"
#include "tests/package/liveSystem.h"
#include "tests/package/packageHarness.h"

namespace {

constexpr const char *kPackageName = "zorvane-printer-suite";

TEST(liveInstall, AptInstallsThePackageAndWhatItsQueueNeedsOnAMinimalSystem) {
    LiveLayers layers = liveLayers();
    // A layer of an earlier run must not outlive a package that no longer
    // installs.
    ASSERT_EQ(runCommand({"rm", "-rf", layers.installed, layers.installed + ".new"}).status, 0);
    ASSERT_EQ(runCommand({"mkdir", "-p", layers.installed.substr(0, layers.installed.rfind('/'))}).status, 0);
    std::string missing = liveRootMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string deb = newestDeb(std::string(getenv("SUITE_BUILD_DIR")) + "/package");
    ASSERT_FALSE(deb.empty()) << "test package_build makes the package";

    LiveSystem system;
    std::string why = system.boot({layers.root});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(runCommand({"cp", deb, system.path("/root/package.deb")}).status, 0);
    // From the packages the minimal root holds and their cached archives
    // only (the system has no network but the sandbox's loopback), with
    // nothing recommended.
    CommandResult installed =
        system.run({"apt-get", "install", "-y", "-q", "--no-install-recommends", "/root/package.deb"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(system.run({"dpkg-query", "-W", "-f=${db:Status-Status}", kPackageName}).out, "installed");
    unlink(system.path("/root/package.deb").c_str());

    // The scheduler came with it and runs; it lists the model and makes a
    // queue of it (cups-driverd reads the PPD).
    EXPECT_TRUE(PrivateCups::pollUntil([&] {
        return system.run({"lpstat", "-r"}).out == "scheduler is running\n";
    })) << system.run({"systemctl", "status", "cups"}).out;
    CommandResult models = system.run({"lpinfo", "-m"});
    std::string model = listedModel(models.out);
    ASSERT_FALSE(model.empty()) << models.out << models.err;
    CommandResult added = system.run({"lpadmin", "-p", "probe", "-v", "echousb:/dev/null", "-m", model});
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    EXPECT_TRUE(contains(system.run({"lpoptions", "-p", "probe", "-l"}).out, "PageSize"));
    EXPECT_EQ(system.run({"lpadmin", "-x", "probe"}).status, 0);
    // The service is installed but not enabled: it opens network ports.
    EXPECT_EQ(system.run({"systemctl", "is-enabled", "quayd"}).out, "disabled\n");

    ASSERT_TRUE(system.powerOff()) << system.console();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(runCommand({"cp", "-a", system.changes(), layers.installed + ".new"}).status, 0);
    // The tests that boot on it read only their own journal.
    ASSERT_EQ(runCommand({"sh", "-c", "rm -rf \"$0\"/var/log/journal/*", layers.installed + ".new"}).status,
              0);
    ASSERT_EQ(rename((layers.installed + ".new").c_str(), layers.installed.c_str()), 0);
}

}  // namespace
