/*
 * Fills and serializes a fixed IPP attribute table. Entries are emptied, given values by name, and
 * then written group by group into a message buffer. A tag equal to kTagEnd stops each walk, so
 * entries after it are never set or encoded. The buffer never grows, and what does not fit is
 * dropped.
 */
#include "netprint/spool/attr_table.h"

#include <strings.h>

#include <cstring>

void attr_table_clear(AttributeTable &table) {
    for (AttributeGroup &g : table.groups) {
        for (AttributeEntry &e : g.entries) {
            e.length = -1;
            e.value.clear();
        }
    }
}

void attr_table_set(AttributeTable &table, const char *name, int length, const void *value) {
    for (AttributeGroup &g : table.groups) {
        if (g.group_tag == kTagEnd) break;
        for (AttributeEntry &e : g.entries) {
            if (e.value_tag == kTagEnd) break;
            if (strcasecmp(e.name, name) != 0) continue;
            // A zero length keeps an empty value that is still encoded, while a negative one marks
            // the entry absent.
            if (length <= 0) {
                e.value.clear();
                e.length = length < 0 ? -1 : 0;
            } else {
                e.value.assign(static_cast<const char *>(value), static_cast<std::size_t>(length));
                e.length = length;
            }
            // Only the first matching entry of each group is set before moving to the next group.
            break;
        }
    }
}

namespace {

void put_u16(unsigned char *p, std::size_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// One attribute with a single value, as IPP/1.1 encodes it:
//   value-tag (1) | name-length (2, big-endian) | name
//   | value-length (2, big-endian) | value
void encode_entry(const AttributeEntry &e, MessageBuffer &msg) {
    std::size_t name_len = std::strlen(e.name);
    std::size_t value_len = static_cast<std::size_t>(e.length);
    // For example, "copies" (6 bytes) with a 4-byte value needs 1+2+6+2+4 = 15 bytes. With fewer
    // free, nothing of the entry is written.
    std::size_t need = 1 + 2 + name_len + 2 + value_len;
    if (need > msg.capacity - msg.length) return;
    unsigned char *p = msg.data + msg.length;
    *p++ = e.value_tag;
    put_u16(p, name_len);
    p += 2;
    std::memcpy(p, e.name, name_len);
    p += name_len;
    put_u16(p, value_len);
    p += 2;
    if (value_len > 0) std::memcpy(p, e.value.data(), value_len);
    msg.length += need;
}

void encode_byte(unsigned char byte, MessageBuffer &msg) {
    if (msg.length < msg.capacity) msg.data[msg.length++] = byte;
}

}  // namespace

int attr_table_encode_group(const AttributeTable &table, int tag, MessageBuffer &msg) {
    if (tag == kTagEnd) {
        encode_byte(kTagEnd, msg);
        return 0;
    }
    // Each group with this tag is emitted, its tag byte first.
    for (const AttributeGroup &g : table.groups) {
        if (g.group_tag == kTagEnd) break;
        if (g.group_tag != tag) continue;
        encode_byte(g.group_tag, msg);
        for (const AttributeEntry &e : g.entries) {
            if (e.value_tag == kTagEnd) break;
            if (e.length >= 0) encode_entry(e, msg);
        }
    }
    return 0;
}
