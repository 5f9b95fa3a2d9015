/*
 * Parses status text into a linked list of entries. parseParserFromBuff clears the previous
 * results and splits the text at LF. parseLine appends one cleaned keyword and its message to the
 * two parallel string vectors per usable line. Only when all lines are in are the entries sized
 * and linked, pointing at the c_str of those strings.
 */
#include "outside/bidiformat/bidiFormat.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

struct BidiParser {
    // Texts first, then the entries that point into them, so the pointers
    // stay valid while the vectors are not touched.
    std::vector<std::string> keywords;
    std::vector<std::string> messages;
    std::vector<BidiStatusEntry> entries;
};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isKeywordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Bytes 0x80 and above pass unchanged, since the unsigned cast keeps them above 0x7F.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Disallowed characters are dropped, not rejected: "Media-Empty" becomes "edia-mpty".
std::string keywordOf(std::string_view word) {
    std::string keyword;
    for (char c : word) {
        if (isKeywordChar(c)) keyword += c;
    }
    return keyword;
}

std::string messageOf(std::string_view text) {
    std::string message(text);
    for (char &c : message) {
        if (isControl(static_cast<unsigned char>(c))) c = ' ';
    }
    return message;
}

// Adds the entry of one line (without its LF) to the parser, if it has one.
void parseLine(BidiParser *parser, std::string_view line) {
    // Removes the CR of a CR LF line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = 0;
    while (start < line.size() && isBlank(line[start])) start++;
    line.remove_prefix(start);
    if (line.empty()) return;

    size_t wordEnd = 0;
    while (wordEnd < line.size() && !isBlank(line[wordEnd])) wordEnd++;
    std::string keyword = keywordOf(line.substr(0, wordEnd));
    // A first word such as "OK" leaves nothing, so the whole line, message included, gives no
    // entry.
    if (keyword.empty()) return;

    size_t messageStart = wordEnd;
    while (messageStart < line.size() && isBlank(line[messageStart])) messageStart++;
    parser->keywords.push_back(std::move(keyword));
    parser->messages.push_back(messageOf(line.substr(messageStart)));
}

}  // namespace

BidiParser *newParser() { return new BidiParser(); }

void deleteParser(BidiParser *parser) { delete parser; }

int parseParserFromBuff(BidiParser *parser, const char *text, int length) {
    if (parser == nullptr) return -1;
    parser->entries.clear();
    parser->keywords.clear();
    parser->messages.clear();
    // The old results are cleared before the argument check, so a failed call leaves no entries
    // from an earlier parse.
    if (length < 0 || (text == nullptr && length > 0)) return -1;

    // strnlen ends the text at its first NUL within length.
    std::string_view rest(text, text == nullptr ? 0 : strnlen(text, length));
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) end = rest.size();
        parseLine(parser, rest.substr(0, end));
        // Skips the LF; a last line without one consumes the rest.
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
    }
    if (parser->keywords.empty()) return -1;

    size_t count = parser->keywords.size();
    // Built only now, because growth of the string vectors may move strings and invalidate earlier
    // c_str pointers.
    parser->entries.resize(count);
    for (size_t i = 0; i < count; i++) {
        parser->entries[i].next = i + 1 < count ? &parser->entries[i + 1] : nullptr;
        parser->entries[i].printerState = parser->keywords[i].c_str();
        parser->entries[i].message = parser->messages[i].c_str();
    }
    return static_cast<int>(count);
}

BidiStatusEntry *fetchEntryFromParser(BidiParser *parser) {
    if (parser == nullptr || parser->entries.empty()) return nullptr;
    return &parser->entries.front();
}

BidiStatusEntry *makeIPPInfo(BidiStatusEntry *entry) { return entry; }
