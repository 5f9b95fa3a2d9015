#include "filter/ppd_keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filter/constants.h"

using filter::kPpdLineSize;
using filter::kTokenSize;

namespace {

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

enum class LineEnd { kNone, kTerminator, kEndOfFile };

// Reads one line of at most size - 1 kept characters into line (the rest of
// a longer line is skipped). The line ends at LF, at CR too when
// cr_ends_line, or at the end of the file; the terminator is not kept.
// Returns kNone at the end of the file when no byte was left.
LineEnd read_line(FILE *file, char *line, size_t size, bool cr_ends_line, size_t &length) {
    length = 0;
    int c;
    bool any = false;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n' || (cr_ends_line && c == '\r')) {
            line[length] = '\0';
            return LineEnd::kTerminator;
        }
        if (length < size - 1) line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return any ? LineEnd::kEndOfFile : LineEnd::kNone;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Splits at runs of blanks only; a tab belongs to its token.
std::string_view next_token(std::string_view &text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    size_t end = text.find(' ');
    std::string_view token = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return token;
}

// Returns 1 with option and parameter for a map line with both, 0 for a
// map line without a parameter, -1 for any other line.
int parse_map_line(std::string_view line, std::string_view &option, std::string_view &parameter) {
    if (!starts_with(line, filter::kPpdCommentStart)) return -1;
    if (next_token(line) != filter::kPpdOptKeyMap) return -1;
    option = next_token(line);
    parameter = next_token(line);
    return parameter.empty() ? 0 : 1;
}

}  // namespace

size_t ppd_value_token(std::string_view text, char *destination, size_t size) {
    size_t pos = 0;
    auto skip = [&](const char *set) {
        while (pos < text.size() && text[pos] != '\0' && strchr(set, text[pos]) != nullptr) ++pos;
    };
    skip(" \t");
    skip(":");
    skip(" \t");
    skip("\"");
    size_t length = 0;
    while (pos < text.size() && length < size - 1) {
        char c = text[pos++];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\0') break;
        destination[length++] = c;
    }
    destination[length] = '\0';
    return length;
}

int read_opvp_keys(const char *ppd_path, char *driver, char *model, char *device) {
    FilePtr file(fopen(ppd_path, "r"));
    if (!file) return -1;

    // Tried in this order, so "*opvpModel..." lines never count as another key.
    struct Key {
        std::string_view keyword;
        char *value;
        bool found;
    } keys[] = {
        {filter::kPpdModel, model, false},
        {filter::kPpdDriver, driver, false},
        {filter::kPpdDevice, device, false},
    };
    char line[kPpdLineSize];
    size_t length;
    int found = 0;
    while (found < 3 && read_line(file.get(), line, sizeof line, false, length) != LineEnd::kNone) {
        std::string_view text(line, length);
        for (Key &key : keys) {
            if (!starts_with(text, key.keyword)) continue;
            ppd_value_token(text.substr(key.keyword.size()), key.value, kTokenSize);
            if (!key.found) ++found;
            key.found = true;
            break;
        }
    }
    return found == 3 ? 0 : -1;
}

OptKeyMap read_opt_key_map(const char *ppd_path) {
    FilePtr file(fopen(ppd_path, "r"));
    if (!file) return nullptr;

    char line[kPpdLineSize];
    size_t length;
    std::string_view option, parameter;
    size_t count = 0;
    // A last line that the end of the file cuts off is not used.
    while (read_line(file.get(), line, sizeof line, true, length) == LineEnd::kTerminator) {
        if (parse_map_line(std::string_view(line, length), option, parameter) >= 0) ++count;
    }
    auto *map = static_cast<OptKeyMap>(calloc(count + 1, sizeof(OptKeyEntry)));
    if (map == nullptr) return nullptr;

    rewind(file.get());
    size_t used = 0;
    while (used < count && read_line(file.get(), line, sizeof line, true, length) == LineEnd::kTerminator) {
        if (parse_map_line(std::string_view(line, length), option, parameter) != 1) continue;
        size_t option_size = option.size() + 1;
        auto *texts = static_cast<char *>(malloc(option_size + parameter.size() + 1));
        if (texts == nullptr) continue;
        memcpy(texts, option.data(), option.size());
        texts[option.size()] = '\0';
        memcpy(texts + option_size, parameter.data(), parameter.size());
        texts[option_size + parameter.size()] = '\0';
        map[used].option = texts;
        map[used].parameter = texts + option_size;
        ++used;
    }
    return map;
}

const char *opt_key_map_lookup(OptKeyMap map, const char *option) {
    if (map == nullptr) return nullptr;
    for (OptKeyEntry *entry = map; entry->option != nullptr; ++entry) {
        if (strcmp(entry->option, option) == 0) return entry->parameter;
    }
    return nullptr;
}

void opt_key_map_free(OptKeyMap map) {
    if (map == nullptr) return;
    for (OptKeyEntry *entry = map; entry->option != nullptr; ++entry) free(entry->option);
    free(map);
}
