// Parallel port discovery and addressing: autoprobe files and device URIs as
// tables; the listing run as echoparallel with device files and autoprobe
// files in a /dev and /proc of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "backend/parallel/parallelPort.h"
#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"
#include "tests/backend/flow/deviceTree.h"
#include "tests/common/emulation.h"

namespace {

// Wraps the text in a memory stream opened with mode "r", so readAutoprobe reads it as it would a
// file; the const_cast only satisfies fmemopen's non-const buffer parameter, and the stream is
// closed before the parsed result is returned by value.
ParallelModel readText(const std::string &text) {
    FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ParallelModel found = readAutoprobe(file);
    fclose(file);
    return found;
}

TEST(backendParallelAutoprobe, ManufacturerAndModelLines) {
    // 300 characters, so the last row shows a value cut to its first 255.
    const std::string longValue(300, 'v');
    const struct {
        std::string text, manufacturer, model;
    } cases[] = {
        {"CLASS:PRINTER;\nMODEL:Writer 9;\nMANUFACTURER:ACME;\nDESCRIPTION:ACME Writer;\n", "ACME",
         "Writer 9"},
        {"MODEL:Writer 9;\n", "", "Writer 9"},
        {"", "", "Unknown"},
        {"CLASS:PRINTER;\n", "", "Unknown"},
        {"MODEL:Writer 9;\nMODEL:Unknown-2;\nMANUFACTURER:Unknown;\n", "", "Writer 9"},
        {"MODEL:One;\nMODEL:Two;\nMANUFACTURER:A;\nMANUFACTURER:B;\n", "B", "Two"},
        {"MODEL:No semicolon\n", "", "No semicolon"},
        {"MODEL:A;B;\n", "", "A;B"},
        {"MODEL:Last line", "", "Last line"},
        {" MODEL:Indented;\nmodel:lower;\n", "", "Unknown"},
        {"MODEL:" + longValue + ";\n", "", longValue.substr(0, 255)},
    };
    // Rows trace the parsing rules. A later MODEL or MANUFACTURER line replaces an earlier one
    // ("One", then "Two", gives "Two"). A value beginning with "Unknown" is ignored, so
    // "Unknown-2" leaves "Writer 9". Only the last semicolon is dropped ("A;B;" gives "A;B"). A
    // key must start the line in capitals. A missing model reads as "Unknown" and a missing
    // manufacturer as empty.
    for (const auto &c : cases) {
        ParallelModel found = readText(c.text);
        EXPECT_EQ(found.manufacturer, c.manufacturer) << c.text;
        EXPECT_EQ(found.model, c.model) << c.text;
    }
}

// The path is everything after the scheme up to the first '?', so "echoparallel:/dev/lp0?x=1?y=2"
// gives "/dev/lp0".
TEST(backendParallelUri, DevicePathIsTheResourceBeforeAnyQuery) {
    const struct {
        const char *uri, *path;
    } cases[] = {
        {"echoparallel:/dev/lp0", "/dev/lp0"},
        {"echoparallel:/dev/lp1?x=y", "/dev/lp1"},
        {"echoparallel:/dev/lp0?x=1?y=2", "/dev/lp0"},
        {"echoparallel:/dev/parallel/0", "/dev/parallel/0"},
        {"echoparallel:/dev/unknown-parallel2", "/dev/unknown-parallel2"},
    };
    for (const auto &c : cases) EXPECT_EQ(parallelDevicePath(c.uri), c.path) << c.uri;
    // A 3001-character path only has to come back under 1024 characters; its exact cut is not
    // checked here.
    std::string longUri = "echoparallel:/" + std::string(3000, 'p');
    EXPECT_LT(parallelDevicePath(longUri.c_str()).size(), 1024u);
}

// Each test lists ports from a DeviceTree of its own, so device and autoprobe files can be added
// one at a time between listings.
class backendParallel : public ::testing::Test {
protected:
    void SetUp() override {
        if (suiteInEmulatedNamespace()) GTEST_SKIP() << kEmulatedNamespace;  // the tree's /proc
        ASSERT_TRUE(tree.enter(true));
    }
    // Runs the backend with no arguments besides its name and an empty environment, which makes it
    // list ports; a listing must exit 0 and write nothing to standard error.
    std::string list() {
        BackendResult listed = runBackend(kEchoParallel, {"echoparallel"}, {}, "", &tree);
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.err, "");
        return listed.out;
    }
    DeviceTree tree;
};

TEST_F(backendParallel, WithoutAutoprobeFilesPortsWhoseDeviceOpensAreUnknown) {
    // An empty tree lists no ports at all.
    EXPECT_EQ(list(), "");
    ASSERT_TRUE(tree.addFile("/dev/lp0"));
    ASSERT_TRUE(tree.addFile("/dev/lp1"));
    // Ports are numbered from 1 in the order they are listed, and a device file with no autoprobe
    // data gives the model "Unknown".
    EXPECT_EQ(list(),
              "direct echoparallel:/dev/lp0 \"Unknown\" \"Parallel Port #1\"\n"
              "direct echoparallel:/dev/lp1 \"Unknown\" \"Parallel Port #2\"\n");
    ASSERT_TRUE(tree.addFile("/dev/par2"));
    ASSERT_TRUE(tree.addFile("/dev/printers/3"));
    EXPECT_EQ(list(),
              "direct echoparallel:/dev/lp0 \"Unknown\" \"Parallel Port #1\"\n"
              "direct echoparallel:/dev/lp1 \"Unknown\" \"Parallel Port #2\"\n"
              "direct echoparallel:/dev/par2 \"Unknown\" \"Parallel Port #3\"\n"
              "direct echoparallel:/dev/printers/3 \"Unknown\" \"Parallel Port #4\"\n");
    // One /dev/parallel/0 names every port, whether or not 1 to 3 exist.
    ASSERT_TRUE(tree.addFile("/dev/parallel/0"));
    // The lp, par and printers entries drop out once /dev/parallel/0 exists.
    EXPECT_EQ(list(),
              "direct echoparallel:/dev/parallel/0 \"Unknown\" \"Parallel Port #1\"\n"
              "direct echoparallel:/dev/parallel/1 \"Unknown\" \"Parallel Port #2\"\n"
              "direct echoparallel:/dev/parallel/2 \"Unknown\" \"Parallel Port #3\"\n"
              "direct echoparallel:/dev/parallel/3 \"Unknown\" \"Parallel Port #4\"\n");
}

// The make and model field is "MANUFACTURER MODEL", or the model alone when no manufacturer line
// is read.
TEST_F(backendParallel, AutoprobeFilesGiveMakeAndModel) {
    ASSERT_TRUE(tree.addFile("/dev/lp0"));
    ASSERT_TRUE(tree.addFile("/dev/lp1"));
    ASSERT_TRUE(
        tree.addFile("/proc/parport/0/autoprobe", "CLASS:PRINTER;\nMANUFACTURER:ACME;\nMODEL:Writer 9;\n"));
    // The /proc/parport file is taken before the /proc/sys one.
    ASSERT_TRUE(tree.addFile("/proc/parport/1/autoprobe", "MODEL:Writer 7;\n"));
    ASSERT_TRUE(
        tree.addFile("/proc/sys/dev/parport/parport1/autoprobe", "MANUFACTURER:OTHER;\nMODEL:Other;\n"));
    // No device file: listed under the unknown prefix.
    ASSERT_TRUE(
        tree.addFile("/proc/sys/dev/parport/parport2/autoprobe", "MODEL:Unknown-2;\nMANUFACTURER:ACME;\n"));
    // Printer text that would end the quoted field.
    ASSERT_TRUE(tree.addFile("/proc/sys/dev/parport/parport3/autoprobe", "MODEL:Bad\"\r;\n"));
    // Port 3 keeps its manufacturer, but its model "Unknown-2" is ignored and reads as "Unknown".
    // In port 4 the quote and the carriage return each become a space: "Bad\"\r" gives "Bad"
    // followed by two spaces.
    EXPECT_EQ(list(),
              "direct echoparallel:/dev/lp0 \"ACME Writer 9\" \"Parallel Port #1\"\n"
              "direct echoparallel:/dev/lp1 \"Writer 7\" \"Parallel Port #2\"\n"
              "direct echoparallel:/dev/unknown-parallel2 \"ACME Unknown\" \"Parallel Port #3\"\n"
              "direct echoparallel:/dev/unknown-parallel3 \"Bad  \" \"Parallel Port #4\"\n");
}

}  // namespace
