// What a reload changes: the running printers matched against the file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netprint/daemon/reload.h"

namespace {

// Builds a printer of kind kPrinterPathEntry, with the paper size defaulting to "A4" and empty
// free text. The plan cases vary the target, the parameter and the text one at a time to show
// which of them count as a change.
PrinterRecord device(const std::string &name, const std::string &target, const std::string &param = "A4",
                     const std::string &text = "") {
    PrinterRecord r;
    r.name = name;
    r.kind = kPrinterPathEntry;
    r.target = target;
    r.param = param;
    r.text = text;
    return r;
}

// Builds a printer of kind kPrinterPlainEntry, leaving the parameter and the text at their
// defaults.
PrinterRecord queue(const std::string &name, const std::string &target) {
    PrinterRecord r;
    r.name = name;
    r.kind = kPrinterPlainEntry;
    r.target = target;
    return r;
}

// As the expectations read, added holds indices into file, removed holds indices into running, and
// each changed pair is (running index, file index).
struct PlanCase {
    const char *what;
    std::vector<PrinterRecord> running, file;
    std::vector<std::size_t> added, removed;
    std::vector<std::pair<std::size_t, std::size_t>> changed;
};

// Printers are matched by name, not by position, so a reordering plans nothing. A difference in
// kind, target or parameter gives a changed pair, while a difference in free text alone gives
// none. A second running printer with a name already seen is planned for removal.
TEST(netprintReloadPlan, AddsRemovesAndChangesByName) {
    const PlanCase cases[] = {
        {"nothing changed", {device("a", "/d/a")}, {device("a", "/d/a")}, {}, {}, {}},
        {"only the free text changed",
         {device("a", "/d/a", "A4", "old")},
         {device("a", "/d/a", "A4", "new")},
         {},
         {},
         {}},
        {"added and removed",
         {device("a", "/d/a"), device("b", "/d/b")},
         {device("a", "/d/a"), device("c", "/d/c")},
         {1},
         {1},
         {}},
        {"device changed", {device("a", "/d/a")}, {device("a", "/d/other")}, {}, {}, {{0, 0}}},
        {"parameter changed", {device("a", "/d/a", "A4")}, {device("a", "/d/a", "Letter")}, {}, {}, {{0, 0}}},
        {"queue changed", {queue("a", "q1")}, {queue("a", "q2")}, {}, {}, {{0, 0}}},
        {"device became a queue", {device("a", "/d/a")}, {queue("a", "q")}, {}, {}, {{0, 0}}},
        {"a name twice among the running: the second is removed",
         {device("a", "/d/a"), device("a", "/d/x")},
         {device("a", "/d/a")},
         {},
         {1},
         {}},
        {"reordered printers are kept",
         {device("a", "/d/a"), device("b", "/d/b")},
         {device("b", "/d/b"), device("a", "/d/a")},
         {},
         {},
         {}},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.what);
        ReloadPlan plan = reload_plan(c.running, c.file);
        EXPECT_EQ(plan.added, c.added);
        EXPECT_EQ(plan.removed, c.removed);
        EXPECT_EQ(plan.changed, c.changed);
    }
}

// A device is shown as its target followed by its parameter, and a queue as "queue " followed by
// its target.
TEST(netprintReloadPlan, DestinationAsTheLogShowsIt) {
    EXPECT_EQ(printer_destination(device("a", "/dev/usb/lp0", "A4")), "/dev/usb/lp0 A4");
    EXPECT_EQ(printer_destination(queue("a", "office")), "queue office");
}

}  // namespace
