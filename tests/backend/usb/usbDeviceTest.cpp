// USB discovery and addressing: the device-ID reply and the make-and-model
// text and URI built from an ID, as tables; the device-file scheme, the
// listing and the search for a printer by its URI, run as echousb on device
// files whose IDs a preloaded shim answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backend/usb/usbDevice.h"
#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"
#include "tests/backend/flow/deviceTree.h"

namespace {

// The raw reply of the device-ID request: two length bytes, then the text.
std::string idReply(const std::string &text, int high, int low) {
    // `high` and `low` are cast to `char` on their own, so values above 127 keep their bit pattern
    // as the raw length bytes.
    return std::string(1, static_cast<char>(high)) + std::string(1, static_cast<char>(low)) + text;
}
// Writes the text's real length big-endian: 300 bytes gives 0x01, 0x2C.
std::string idReply(const std::string &text) { return idReply(text, text.size() >> 8, text.size() & 0xFF); }

// Big-endian is tried first, then little-endian if that exceeds 1022, else 1022. For example,
// 0x20,0x01 is 8193 big-endian, which is too long, but 0x0120 = 288 little-endian, so 288 is used.
TEST(backendUsbId, ReplyLengthIsBigEndianElseLittleEndianElse1022) {
    std::string text(1100, 'k');
    const struct {
        int high, low;
        size_t length;
    } cases[] = {
        {0, 0, 0},          {0, 5, 5}, {1, 2, 258},  // big-endian 258
        {3, 0xFE, 1022},                             // big-endian exactly 1022
        {3, 0xFF, 1022},                             // 1023 both ways: cut to 1022
        {0x20, 0x01, 288},                           // big-endian 8193, little-endian 288
        {0xFF, 0xFF, 1022},                          // above 1022 both ways
        {0x04, 0x04, 1022},                          // 1028 both ways
    };
    for (const auto &c : cases) {
        char buffer[1024];
        std::string reply = idReply(text, c.high, c.low);
        // Exactly 1024 bytes of the 1102-byte reply are copied, with no terminator among them.
        // `strlen` matching the length therefore shows the function terminates the text itself.
        memcpy(buffer, reply.data(), sizeof buffer);
        EXPECT_EQ(unpackUsbDeviceId(buffer), static_cast<int>(c.length)) << c.high << "," << c.low;
        EXPECT_EQ(strlen(buffer), c.length);
    }
}

// The rows show that DES/DESCRIPTION outranks MFG plus MDL, and that a lone MFG or MDL gives
// "Unknown". "Hewlett-Packard" becomes HP only before another word. The URI host is the first word
// and the rest is the path with spaces as %20. A serial is appended after "?serial=" as it stands,
// and other characters pass through unchanged.
TEST(backendUsbId, MakeModelAndUriFromTheId) {
    const struct {
        const char *id, *makeModel, *uri;
    } cases[] = {
        {"MFG:Hewlett-Packard;DES:hewlett-packard Color Writer 4;", "HP Color Writer 4",
         "echousb://HP/Color%20Writer%204"},
        {"DESCRIPTION:HEWLETT-PACKARD LaserJet;CMD:PCL;", "HP LaserJet", "echousb://HP/LaserJet"},
        {"MFG:ACME;MDL:Color Writer 2;", "ACME Color Writer 2", "echousb://ACME/Color%20Writer%202"},
        {"MANUFACTURER:ACME;MODEL:Writer 9;CLS:PRINTER;", "ACME Writer 9", "echousb://ACME/Writer%209"},
        {"MFG:ACME;MDL:Color Writer 2;SERN:X1;", "ACME Color Writer 2",
         "echousb://ACME/Color%20Writer%202?serial=X1"},
        {"SERIALNUMBER:77 A;MFG:ACME;MDL:W;", "ACME W", "echousb://ACME/W?serial=77 A"},
        {"MFG:ACME;DES:Office Writer;MDL:OW-1;", "Office Writer", "echousb://Office/Writer"},
        {"MFG:ACME;CLS:PRINTER;", "Unknown", "echousb://Unknown"},
        {"MDL:Writer;", "Unknown", "echousb://Unknown"},
        {"DES:Writer9000;", "Writer9000", "echousb://Writer9000"},
        {"DES:A/B?c=%d e;", "A/B?c=%d e", "echousb://A/B?c=%d/e"},
        {"DES:Hewlett-Packard;", "Hewlett-Packard", "echousb://Hewlett-Packard"},
        {"DES:Writer", "Writer", "echousb://Writer"},
    };
    for (const auto &c : cases) {
        char makeModel[1024], uri[1024];
        // The 1024-byte buffers are larger than any expected text, so these rows test the content
        // only.
        makeUsbDeviceUri(c.id, makeModel, sizeof makeModel, uri, sizeof uri);
        EXPECT_STREQ(makeModel, c.makeModel) << c.id;
        EXPECT_STREQ(uri, c.uri) << c.id;
    }
}

// Buffers smaller than the texts: every write stays inside them, a "%20" is
// written whole or not at all, and the texts stay terminated.
TEST(backendUsbId, SmallBuffersCutTheTextsInsideTheirBounds) {
    const char *plain = "DES:Big Color Writer Deluxe;";
    const char *serial = "DES:Big Color Writer Deluxe;SERN:123456789;";
    const struct {
        const char *id;
        size_t makeModelSize, uriSize;
        const char *makeModel, *uri;
    } cases[] = {
        {serial, 8, 1024, "Big Col", "echousb://Big/Col?serial=123456789"},
        {plain, 1024, 5, "Big Color Writer Deluxe", "echo"},
        {plain, 1024, 11, "Big Color Writer Deluxe", "echousb://"},
        {plain, 1024, 14, "Big Color Writer Deluxe", "echousb://Big"},
        {plain, 1024, 15, "Big Color Writer Deluxe", "echousb://Big/"},
        // After the first space the path keeps 3 bytes free, so a "%20" is
        // written whole or not at all.
        {plain, 1024, 19, "Big Color Writer Deluxe", "echousb://Big/Co"},
        {plain, 1024, 22, "Big Color Writer Deluxe", "echousb://Big/Color"},
        {plain, 1024, 23, "Big Color Writer Deluxe", "echousb://Big/Color%20"},
        {plain, 1024, 37, "Big Color Writer Deluxe", "echousb://Big/Color%20Writer%20Del"},
        {plain, 1024, 38, "Big Color Writer Deluxe", "echousb://Big/Color%20Writer%20Delu"},
        {plain, 1024, 40, "Big Color Writer Deluxe", "echousb://Big/Color%20Writer%20Deluxe"},
        {serial, 1024, 40, "Big Color Writer Deluxe", "echousb://Big/Color%20Writer%20Deluxe?s"},
        {serial, 1024, 19, "Big Color Writer Deluxe", "echousb://Big/Co?s"},
    };
    for (const auto &c : cases) {
        // 16 '#' guard bytes follow the size passed in, and the checks below require them
        // untouched.
        std::string makeModel(c.makeModelSize + 16, '#'), uri(c.uriSize + 16, '#');
        makeUsbDeviceUri(c.id, &makeModel[0], c.makeModelSize, &uri[0], c.uriSize);
        EXPECT_STREQ(makeModel.c_str(), c.makeModel) << c.makeModelSize;
        EXPECT_STREQ(uri.c_str(), c.uri) << c.uriSize;
        EXPECT_EQ(makeModel.substr(c.makeModelSize), std::string(16, '#')) << "written past the buffer";
        EXPECT_EQ(uri.substr(c.uriSize), std::string(16, '#')) << "written past the buffer";
    }
}

// Runs in a device tree of its own; echousb reads device IDs from the
// content of the device files through the shim.
class backendUsb : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tree.enter()); }
    // `env` is taken by value, so the caller's vector is not changed. The ASan option keeps a
    // sanitized build from refusing the preloaded shim because of library order.
    BackendResult run(const std::vector<std::string> &args, const std::string &stdinText = "",
                      std::vector<std::string> env = {}) {
        env.push_back(std::string("LD_PRELOAD=") + kDeviceShim);
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return runBackend(kEchoUsb, args, env, stdinText);
    }
    // The listing always has 16 lines, numbered 0 to 15, whatever device files exist. Devices
    // without an ID are described as "Unknown", and the label counts from 1.
    static std::string listing(const std::string &pattern, const std::vector<std::string> &descriptions) {
        std::string text;
        for (int n = 0; n < 16; n++) {
            char path[64];
            snprintf(path, sizeof path, pattern.c_str(), n);
            std::string description = n < static_cast<int>(descriptions.size()) ? descriptions[n] : "Unknown";
            text += std::string("direct echousb:") + path + " \"" + description + "\" \"USB Printer #" +
                    std::to_string(n + 1) + " (Bidi support)\"\n";
        }
        return text;
    }

    DeviceTree tree;
    ScratchDir dir;
};

// The rows show /dev/usblp chosen over both /dev/usb forms, and /dev/usb/lp chosen over
// /dev/usb/usblp. With no device files at all, /dev/usblp is named.
TEST_F(backendUsb, ListingNamesTheSchemeOfTheFirstDevice) {
    const struct {
        std::vector<const char *> files;
        const char *pattern;
    } cases[] = {
        {{}, "/dev/usblp%d"},
        {{"/dev/usb/usblp0"}, "/dev/usb/usblp%d"},
        {{"/dev/usb/usblp3", "/dev/usb/lp3", "/dev/usblp0"}, "/dev/usblp%d"},
        {{"/dev/usb/lp0", "/dev/usb/usblp0"}, "/dev/usb/lp%d"},
    };
    for (const auto &c : cases) {
        for (const char *file : c.files) ASSERT_TRUE(tree.addFile(file));
        BackendResult listed = run({"echousb"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out, listing(c.pattern, {})) << c.pattern;
        EXPECT_EQ(listed.err, "");
        // The row's files are removed so that the next row starts without them.
        for (const char *file : c.files) unlink(file);
    }
}

TEST_F(backendUsb, ListingGivesMakeAndModelOfDevicesWithAnId) {
    ASSERT_TRUE(tree.addFile("/dev/usb/lp0", idReply("MFG:ACME;MDL:Color Writer 2;SERN:X1;")));
    ASSERT_TRUE(tree.addFile("/dev/usb/lp1"));  // no ID
    ASSERT_TRUE(tree.addFile("/dev/usb/lp2", idReply("DES:hewlett-packard Color Writer 4;")));
    ASSERT_TRUE(tree.addDir("/dev/usb/lp3"));  // cannot be opened
    // Printer text that would end the quoted field or the line.
    ASSERT_TRUE(tree.addFile("/dev/usb/lp4", idReply("DES:Evil\" \"x\"\ndirect ipp://evil \"y;")));
    ModelFiles model(dir);
    BackendResult listed = run({"echousb"}, "", {"PPD=" + writePpd(dir, 1), "PRINTER=office"});
    EXPECT_EQ(listed.status, 0);
    // lp4's quotes and newline come out as spaces, so the ID cannot close the quoted field or
    // start a new listing line. lp3, a directory, is listed as "Unknown".
    EXPECT_EQ(listed.out, listing("/dev/usb/lp%d", {"ACME Color Writer 2", "Unknown", "HP Color Writer 4",
                                                    "Unknown", "Evil   x  direct ipp://evil  y"}));
    EXPECT_NE(access(model.log.c_str(), F_OK), 0) << "a listing starts no plug-in";
}

TEST_F(backendUsb, SearchFormOpensThePrinterWhoseIdBuildsTheUri) {
    ASSERT_TRUE(tree.addFile("/dev/usb/lp0", idReply("MFG:ACME;MDL:Color Writer 2;SERN:X1;")));
    ASSERT_TRUE(tree.addFile("/dev/usb/lp1"));
    // The printer is a named pipe; the shim answers its ID from lp2.id.
    int printer = tree.addFifo("/dev/usb/lp2");
    ASSERT_GE(printer, 0);
    ASSERT_TRUE(tree.addFile("/dev/usb/lp2.id", idReply("MFG:ACME;MDL:Color Writer 2;SERN:X2;")));
    std::string job = "job for the second ACME\n";
    BackendResult printed = run({"echousb://ACME/Color%20Writer%202?serial=X2", "3", "u", "t", "1", ""}, job);
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.err,
              "DEBUG: Printer using device file \"/dev/usb/lp2\"...\nINFO: BidiRead error\nINFO: Ready to "
              "print.\n");
    // The whole job reached lp2, the device whose ID builds the requested URI with serial X2.
    EXPECT_EQ(readAvailable(printer), job);
    close(printer);

    // lp1 gives no ID: it is listed as Unknown but never matches.
    for (const char *uri :
         {"echousb://ACME/Color%20Writer%202", "echousb://acme/Color%20Writer%202?serial=X1",
          "echousb://ACME/Color%20Writer%202?serial=X3", "echousb://Unknown"}) {
        BackendResult missed = run({uri, "3", "u", "t", "1", ""}, job);
        EXPECT_EQ(missed.status, 1) << uri;
        EXPECT_EQ(missed.err,
                  std::string("ERROR: Unable to open USB device \"") + uri + "\": No such device\n");
    }
}

TEST_F(backendUsb, OpenTakesDevicePathsDirectlyAndNothingElse) {
    ASSERT_TRUE(tree.addFile("/dev/usb/lp3"));
    int fd = openUsbDevice("echousb:/dev/usb/lp3");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    // `errno` is reset before each call, so the value checked is the one this call set.
    errno = 0;
    EXPECT_EQ(openUsbDevice("echousb:/dev/usb/lp4"), -1);
    EXPECT_EQ(errno, ENOENT) << "the open's own error";
    // A path outside /dev, a bare word, a path that merely begins with "/dev", another scheme and
    // an empty string are all refused with ENODEV, without any attempt to open them.
    for (const char *uri : {"echousb:/tmp/x", "echousb:usb", "echousb:/devx/lp3", "usb:/dev/usb/lp3", ""}) {
        errno = 0;
        EXPECT_EQ(openUsbDevice(uri), -1) << uri;
        EXPECT_EQ(errno, ENODEV) << uri;
    }
}

}  // namespace
