// zorvane-printer-app's web pages in a real browser (headless Chromium):
// the printer's page shows its state with the reasons the printer reported,
// and its supplies page the toner and paper, with the footer.
#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

#include "tests/common/emulation.h"
#include "tests/printerapp/appHarness.h"

namespace {

constexpr const char *kChromium = "/usr/bin/chromium";

// The page at path as the browser has built it (after its scripts ran).
std::string renderedPage(const ScratchDir &dir, const std::string &path) {
    CommandResult shown = runCommand({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                      "--user-data-dir=" + dir.file("browser"), "--dump-dom",
                                      "http://localhost:" + std::to_string(kAppPort) + path});
    return shown.status == 0 ? shown.out : "";
}

TEST(printerAppWeb, PrinterPageShowsItsStateAndSupplies) {
    if (kSuiteEmulated) GTEST_SKIP() << kEmulatedPrinterApp;
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no chromium (package chromium)";
    ScratchDir dir;
    AppFixture app;
    ASSERT_TRUE(app.startPrinter(dir));
    ASSERT_TRUE(app.startServer()) << app.server->errText();
    ASSERT_TRUE(app.addQueue()) << app.server->errText();
    replaceFile(app.status, "media-empty-error Tray 1 is empty\ntoner-low-warning Toner is low\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string reasons = app.printerAttribute("printer-state-reasons");
            return reasons.find("media-empty") != std::string::npos &&
                   reasons.find("toner-low") != std::string::npos;
        },
        30000));

    std::string home = renderedPage(dir, std::string("/") + kQueue + "/");
    EXPECT_NE(home.find("Idle"), std::string::npos) << home;
    EXPECT_NE(home.find("Out of paper"), std::string::npos) << home;
    EXPECT_NE(home.find("Toner low"), std::string::npos) << home;
    EXPECT_NE(home.find("Zorvane Demo Printer"), std::string::npos) << home;
    EXPECT_NE(home.find("printer application for the Zorvane Demo Printer"), std::string::npos) << "footer";

    std::string supplies = renderedPage(dir, std::string("/") + kQueue + "/supplies");
    EXPECT_NE(supplies.find("Black Toner"), std::string::npos) << supplies;
    EXPECT_NE(supplies.find("Paper"), std::string::npos) << supplies;

    // The printer is fixed: the page says so on the next look.
    replaceFile(app.status, "none\n");
    ASSERT_TRUE(waitUntil([&] { return app.printerAttribute("printer-state-reasons") == "none"; }, 30000));
    home = renderedPage(dir, std::string("/") + kQueue + "/");
    EXPECT_EQ(home.find("Out of paper"), std::string::npos) << home;
}

}  // namespace
