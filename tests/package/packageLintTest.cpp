// The Debian package file as others judge it: lintian finds no error or
// warning in it, its Built-Using names the C library it embeds, and
// systemd-analyze rates its service unit's exposure at most kMaxExposure and
// finds nothing wrong with the sandboxing it asks for.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/package/packageHarness.h"

namespace {

// quayd's unit and the printer application's.
constexpr const char *kUnits[] = {"quayd.service", "zorvane-printer-app.service"};
constexpr const char *kUnitDir = "/usr/lib/systemd/system/";
// systemd-analyze's scale: 0 is a fully sandboxed service, 10 one that may
// do anything; "OK" ends at 4.9.
constexpr double kMaxExposure = 2.0;

std::string packagedDeb() { return newestDeb(std::string(getenv("SUITE_BUILD_DIR")) + "/package"); }

TEST(packageFile, LintianFindsNoErrorOrWarning) {
    std::string deb = packagedDeb();
    ASSERT_FALSE(deb.empty()) << "test package_build makes the package";
    CommandResult lint =
        runCommand({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // Every override still matches something: a stale one would hide a
    // tag that comes back.
    EXPECT_FALSE(contains(lint.out, "unused-override")) << lint.out;
}

// The static quayd-spool embeds the C library: the package names the build
// architecture's one, once (tools/package ran with a second architecture).
TEST(packageFile, BuiltUsingNamesTheBuildArchitecturesCLibraryOnce) {
    std::string deb = packagedDeb();
    ASSERT_FALSE(deb.empty()) << "test package_build makes the package";
    std::string arch = runCommand({"dpkg", "--print-architecture"}).out;
    arch = arch.substr(0, arch.find('\n'));
    CommandResult glibc =
        runCommand({"dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", "libc6:" + arch});
    ASSERT_EQ(glibc.status, 0) << glibc.err;
    EXPECT_EQ(runCommand({"dpkg-deb", "-f", deb, "Built-Using"}).out, glibc.out + "\n");
}

TEST(packageFile, ServiceUnitIsSandboxedAsAnUnprivilegedAccount) {
    std::string deb = packagedDeb();
    ASSERT_FALSE(deb.empty()) << "test package_build makes the package";
    Scratch dir;
    ASSERT_EQ(runCommand({"dpkg-deb", "-x", deb, dir.path}).status, 0);
    for (const char *name : kUnits) {
        SCOPED_TRACE(name);
        std::string unit = dir.path + kUnitDir + name;
        CommandResult rated =
            runCommand({"systemd-analyze", "security", "--offline=true", "--no-pager", unit});
        ASSERT_EQ(rated.status, 0) << rated.out << rated.err;
        // "→ Overall exposure level for quayd.service: 1.6 OK 🙂"
        std::string marker = std::string("Overall exposure level for ") + name + ": ";
        size_t at = rated.out.find(marker);
        ASSERT_NE(at, std::string::npos) << rated.out;
        double exposure = strtod(rated.out.c_str() + at + marker.size(), nullptr);
        EXPECT_GT(exposure, 0.0) << rated.out;
        EXPECT_LE(exposure, kMaxExposure) << rated.out;
        // The points that make it so, each a line of its own in the table.
        for (const char *kept : {"✓ User=/DynamicUser=", "✓ CapabilityBoundingSet=~CAP_SYS_ADMIN",
                                 "✓ NoNewPrivileges=", "✓ ProtectSystem=", "✓ ProtectHome=", "✓ PrivateTmp=",
                                 "✓ SystemCallFilter=~@mount", "✓ RestrictAddressFamilies=~AF_PACKET"}) {
            EXPECT_TRUE(contains(rated.out, kept)) << kept << " missing from:\n" << rated.out;
        }
    }
}

}  // namespace
