// Fixed IPP attribute tables, used for requests and replies.
#pragma once

#include <cstddef>
#include <string>

inline constexpr int kGroupEntries = 10;  // 9 attributes and the end entry
inline constexpr int kTableGroups = 4;    // 3 groups and the end group
inline constexpr unsigned char kTagEnd = 0x03;
inline constexpr unsigned char kTagOperation = 0x01;
inline constexpr unsigned char kTagJob = 0x02;
inline constexpr unsigned char kTagPrinter = 0x04;

// One attribute. value_tag 3 ends a group's entries; length -1 means the
// entry has no value. Only length and value change at run time.
struct AttributeEntry {
    unsigned char value_tag;
    const char *name;
    int length;
    std::string value;  // owned bytes, no terminator
};

// group_tag 3 ends the table.
struct AttributeGroup {
    unsigned char group_tag;
    AttributeEntry entries[kGroupEntries];
};

struct AttributeTable {
    AttributeGroup groups[kTableGroups];
};

// The IPP message being read or built, with its fill level.
struct MessageBuffer {
    unsigned char *data;
    std::size_t length;
    std::size_t capacity;
};

// Every entry of `table` loses its value (length -1).
void attr_table_clear(AttributeTable &table);

// Sets the value of every entry named `name` (ignoring case), the first such
// entry of each group: length < 0 no value, 0 an empty value, > 0 a copy of
// `length` bytes of `value`. Names the table does not hold are ignored.
void attr_table_set(AttributeTable &table, const char *name, int length, const void *value);

// Appends to `msg` every group of `table` whose tag is `tag` with its valued
// entries, or for tag 3 the end-of-attributes tag alone. An entry that does
// not fit in the buffer is left out. Always 0.
int attr_table_encode_group(const AttributeTable &table, int tag, MessageBuffer &msg);
