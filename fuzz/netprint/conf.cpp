// The printer configuration file: whatever the file holds, looking a printer
// up by name finds the same entry that reading the whole file stored first
// under that name, and a name the whole read did not meet is not found
// before the point where that read stopped.
#include <cstring>
#include <string>

#include "fuzz/fuzzCheck.h"
#include "netprint/common/conf.h"

namespace {

bool sameEntry(const PrinterEntry &entry, const PrinterRecord &record) {
    if (record.name != entry.name || record.kind != entry.kind || record.target != entry.target ||
        record.text != entry.text)
        return false;
    if (entry.kind == kPrinterPathEntry) return record.param.has_value() && *record.param == entry.param;
    return !record.param.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MemoryFile file(data, size);
    const PrinterTable *table = nullptr;
    int count = conf_read_all(file.path(), &table);
    if (count < 0) return 0;  // more than the table holds
    FUZZ_CHECK(table != nullptr && count == table->count);
    for (int i = 0; i < count; i++) {
        const PrinterRecord &record = table->entries[i];
        FUZZ_CHECK(!record.name.empty() && !record.target.empty());
        FUZZ_CHECK(record.kind == (record.target[0] == '/' ? kPrinterPathEntry : kPrinterPlainEntry));
        int first = 0;
        while (table->entries[first].name != record.name) first++;
        const PrinterEntry *entry = nullptr;
        FUZZ_CHECK(conf_find_printer(file.path(), record.name.c_str(), &entry) == 1);
        FUZZ_CHECK(entry != nullptr && sameEntry(*entry, table->entries[first]));
    }
    // A name no entry carries: not found; -1 only when the whole read also
    // stopped early, which a name search cannot tell from a plain end here.
    const PrinterEntry *entry = nullptr;
    int found = conf_find_printer(file.path(), "", &entry);
    FUZZ_CHECK(found == 0 || found == -1);
    return 0;
}
