/*
 * Gathers left-out names into bounded, quoted items and joins them into one log text of a given
 * size. left_out_add counts every name but keeps only the first kLeftOutKept. left_out_quoted
 * escapes each name. left_out_text fits in as many items as the size allows and counts the rest.
 */
#include "netprint/migrate/left_out.h"

#include <cstdio>

#include "netprint/common/constants.h"

void left_out_add(LeftOut *out, std::string_view name, std::string_view why) {
    ++out->count;
    if (out->items.size() >= netprint::kLeftOutKept) return;
    std::string item = left_out_quoted(name);
    item += " (";
    item += why;
    item += ')';
    out->items.push_back(item);
}

std::string left_out_quoted(std::string_view name) {
    std::string quoted = "\"";
    std::size_t shown = name.size() < netprint::kLogNameSize ? name.size() : netprint::kLogNameSize;
    for (std::size_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            quoted += hex;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    if (shown < name.size()) quoted += "...";
    return quoted;
}

std::string left_out_text(const LeftOut &out, std::size_t size) {
    // Room kept for the count of what does not fit.
    char more[48];
    // The reserve is measured with the full count, the widest the tail can be, so the items that
    // fit always leave room for it.
    std::snprintf(more, sizeof more, " and %ld more", out.count);
    const std::size_t reserve = std::string_view(more).size();
    std::string text;
    long shown = 0;
    for (const std::string &item : out.items) {
        std::size_t sep = text.empty() ? 0 : 2;
        if (text.size() + sep + item.size() + reserve > size) break;
        if (sep != 0) text += ", ";
        text += item;
        ++shown;
    }
    if (shown < out.count) {
        // With no item shown, the tail drops " and ": a count of 7 gives "7 more", while 3 of 12
        // shown gives "..., and 9 more".
        std::snprintf(more, sizeof more, "%s%ld more", shown > 0 ? " and " : "", out.count - shown);
        if (text.size() + std::string_view(more).size() <= size) text += more;
    }
    return text;
}
