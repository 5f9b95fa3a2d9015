// The sample /etc/quayd.conf that the package installs, read with quayd's
// own configuration reader: every line is a comment, so reading reaches the
// end of the file (a malformed line would stop it there), and each example
// line, once its "#" is removed, is a valid entry as the comment explains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "netprint/common/conf.h"

namespace {

std::string samplePath() { return std::string(getenv("SUITE_SOURCE_DIR")) + "/packaging/quayd.conf"; }

std::vector<std::string> sampleLines() {
    std::ifstream in(samplePath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads path to its end with quayd's reader: the number of entries, or -1
// when a line is malformed.
int countEntries(const std::string &path) {
    if (conf_open(path.c_str()) != 0) return -1;
    const PrinterEntry *entry = nullptr;
    int count = 0, got = 0;
    while ((got = conf_next_entry(&entry)) == 1) ++count;
    conf_close();
    return got == 0 ? count : -1;
}

TEST(sampleConf, EveryLineIsACommentAndTheFileReadsToItsEnd) {
    std::vector<std::string> lines = sampleLines();
    ASSERT_GT(lines.size(), 10u);
    for (const std::string &line : lines) EXPECT_EQ(line.compare(0, 1, "#"), 0) << line;
    EXPECT_EQ(countEntries(samplePath()), 0);
    const PrinterTable *table = nullptr;
    EXPECT_EQ(conf_read_all(samplePath().c_str(), &table), 0);
}

TEST(sampleConf, ExampleLinesAreValidEntriesOnceUncommented) {
    // Examples are the comment lines whose "#" is followed directly by a
    // letter; prose always has a blank after the "#".
    std::string uncommented;
    std::vector<std::string> names;
    for (const std::string &line : sampleLines()) {
        if (line.size() < 2 || line[0] != '#' || !isalpha(static_cast<unsigned char>(line[1]))) continue;
        uncommented += line.substr(1) + "\n";
        names.push_back(line.substr(1, line.find(' ') - 1));
    }
    ASSERT_EQ(names.size(), 2u) << uncommented;
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/quayd-examples.conf";
    std::ofstream(path) << uncommented;

    const PrinterTable *table = nullptr;
    ASSERT_EQ(conf_read_all(path.c_str(), &table), 2) << uncommented;
    EXPECT_EQ(table->entries[0].name, names[0]);
    EXPECT_EQ(table->entries[0].kind, kPrinterPathEntry);
    EXPECT_EQ(table->entries[0].target, "/dev/usb/lp0");
    EXPECT_EQ(table->entries[0].param.value_or(""), "A4");
    EXPECT_EQ(table->entries[1].name, names[1]);
    EXPECT_EQ(table->entries[1].kind, kPrinterPathEntry);
    EXPECT_EQ(table->entries[1].target, "/dev/usb/lp1");
    EXPECT_EQ(table->entries[1].param.value_or(""), "Letter");
}

}  // namespace
