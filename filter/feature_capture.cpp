#include "filter/feature_capture.h"

#include <cstring>

#include "filter/constants.h"

using filter::kTokenSize;

namespace {

constexpr size_t kTokenMax = kTokenSize - 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_word_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Adds key and value (copied out of the line as NUL-terminated texts),
// unless the pair is the head already or the capture has no room left.
void add_pair(FeatureCapture &capture, std::string_view key, std::string_view value) {
    char key_text[kTokenSize];
    char value_text[kTokenSize];
    memcpy(key_text, key.data(), key.size());
    key_text[key.size()] = '\0';
    memcpy(value_text, value.data(), value.size());
    value_text[value.size()] = '\0';
    // Compared as they would be kept: the key ends at a NUL it holds.
    const ParamNode *head = capture.list;
    size_t size = value.size() + 1;
    if (head != nullptr && strcmp(head->key, key_text) == 0 && static_cast<size_t>(head->size) == size &&
        memcmp(head->value, value_text, size) == 0) {
        return;
    }
    size_t cost = sizeof(ParamNode) + strlen(key_text) + 1 + size + filter::kCaptureNodeOverhead;
    if (capture.bytes + cost > filter::kCaptureLimit) return;
    param_list_add(capture.list, key_text, value_text, static_cast<int32_t>(size), true);
    if (capture.list != head) capture.bytes += cost;
}

// Line: "%%BeginFeature" [blank tab : *]... key [blank tab]... value [rest]
// Key and value end at a blank, tab, CR or LF and keep at most 255 bytes;
// a longer key leaves its remainder to the value.
void capture_feature(FeatureCapture &captured, std::string_view line) {
    size_t pos = sizeof filter::kFeaturePrefix - 1;
    while (pos < line.size() && (is_blank(line[pos]) || line[pos] == ':' || line[pos] == '*')) {
        ++pos;
    }
    size_t key_start = pos;
    while (pos < line.size() && pos - key_start < kTokenMax && !is_word_end(line[pos])) ++pos;
    std::string_view key = line.substr(key_start, pos - key_start);
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    size_t value_start = pos;
    while (pos < line.size() && pos - value_start < kTokenMax && !is_word_end(line[pos])) ++pos;
    add_pair(captured, key, line.substr(value_start, pos - value_start));
}

// Line: "<<" { "/" name "(" value ")" | other bytes } ">>setpagedevice" EOL
// Only string-valued entries are taken; names are letters and digits.
void capture_setpagedevice(FeatureCapture &captured, std::string_view line) {
    const size_t end = line.size() - 1;  // the terminator
    size_t pos = sizeof filter::kDictOpen - 1;
    while (true) {
        while (pos < end && line[pos] != '/') ++pos;
        if (pos >= end) return;
        ++pos;
        size_t name_start = pos;
        while (pos < end && is_name_char(line[pos])) ++pos;
        size_t name_length = pos - name_start;
        if (pos >= end || line[pos] != '(' || name_length > kTokenMax) continue;
        ++pos;
        size_t value_start = pos;
        while (pos < end && pos - value_start < kTokenMax && line[pos] != ')' && !is_word_end(line[pos])) {
            ++pos;
        }
        if (pos >= end || line[pos] != ')') continue;
        std::string_view name = line.substr(name_start, name_length);
        if (name == filter::kPageSizeAlias) name = filter::kOptionPageSize;
        add_pair(captured, name, line.substr(value_start, pos - value_start));
        ++pos;
    }
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int examine_line(FeatureCapture &captured, std::string_view line) {
    if (line.empty()) return 0;
    if (starts_with(line, filter::kFeaturePrefix)) {
        capture_feature(captured, line);
        return 1;
    }
    std::string_view body = line.substr(0, line.size() - 1);
    std::string_view suffix = filter::kSetPageDeviceEnd;
    if (body.size() >= 2 + suffix.size() && starts_with(body, filter::kDictOpen) &&
        body.substr(body.size() - suffix.size()) == suffix) {
        capture_setpagedevice(captured, line);
        return 2;
    }
    return 0;
}
