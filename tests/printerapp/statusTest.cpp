// The printer's status text as printer-state-reasons and printer-supply.
#include <gtest/gtest.h>

#include <string>

#include "printerapp/status.h"

namespace {

struct StatusCase {
    const char *text;
    int entries;
    unsigned reasons;
    int tonerLevel, paperLevel;
    const char *message;
};

const StatusCase kCases[] = {
    {"media-empty-error Tray 1 is empty\n", 1, PAPPL_PREASON_MEDIA_EMPTY, 100, 0, "Tray 1 is empty"},
    {"toner-low-warning Toner is low\r\nmedia-low-report\n", 2,
     PAPPL_PREASON_TONER_LOW | PAPPL_PREASON_MEDIA_LOW, 10, 10, "Toner is low"},
    {"toner-empty\ncover-open-error Close the cover\nmedia-jam-error Jam\n", 3,
     PAPPL_PREASON_TONER_EMPTY | PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_MEDIA_JAM, 0, 100,
     "Close the cover; Jam"},
    {"none\n", 1, PAPPL_PREASON_NONE, 100, 100, ""},
    // A keyword IPP has and PAPPL does not name, and one of nobody's.
    {"fuser-over-temp-error Hot\nsomething-odd\n", 2, PAPPL_PREASON_OTHER, 100, 100, "Hot"},
    // Printer text cannot carry a second line or a message prefix.
    {"door-open-warning Door\x01open\n", 1, PAPPL_PREASON_DOOR_OPEN, 100, 100, "Door open"},
};

TEST(printerAppStatus, StatusTextBecomesReasonsAndSupplies) {
    for (const StatusCase &c : kCases) {
        SCOPED_TRACE(c.text);
        PrinterStatus status;
        ASSERT_EQ(parsePrinterStatus(c.text, &status), c.entries);
        EXPECT_EQ(status.reasons, c.reasons);
        ASSERT_EQ(status.supplies.size(), 2u);
        EXPECT_STREQ(status.supplies[0].description, "Black Toner");
        EXPECT_EQ(status.supplies[0].type, PAPPL_SUPPLY_TYPE_TONER);
        EXPECT_EQ(status.supplies[0].level, c.tonerLevel);
        EXPECT_STREQ(status.supplies[1].description, "Paper");
        EXPECT_EQ(status.supplies[1].level, c.paperLevel);
        EXPECT_EQ(status.message, c.message);
    }
}

TEST(printerAppStatus, TextWithoutEntriesLeavesTheStatusAsItWas) {
    PrinterStatus status;
    ASSERT_EQ(parsePrinterStatus("media-empty-error x\n", &status), 1);
    for (const char *empty : {"", "\n\n", "   \t\n"}) {
        EXPECT_EQ(parsePrinterStatus(empty, &status), 0);
        EXPECT_EQ(status.reasons, PAPPL_PREASON_MEDIA_EMPTY);
    }
    PrinterStatus unknown = unknownPrinterStatus();
    EXPECT_EQ(unknown.reasons, PAPPL_PREASON_NONE);
    ASSERT_EQ(unknown.supplies.size(), 2u);
    EXPECT_EQ(unknown.supplies[0].level, -2) << "printer-supply's unknown level";
}

}  // namespace
