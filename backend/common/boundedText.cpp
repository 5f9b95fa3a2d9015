/*
 * Fixed-buffer copy and append that, like strlcpy and strlcat, return the length the source would
 * have needed, plus a filter for text placed in discovery lines.
 */
#include "backend/common/boundedText.h"

#include <cstring>

size_t boundedCopy(char *destination, const char *source, size_t size) {
    size_t length = strlen(source);
    if (size == 0) return length;
    // For example, "hello" into 4 bytes keeps "hel" and returns 5, which is at least 4, so the
    // caller sees the cut.
    size_t kept = length < size - 1 ? length : size - 1;
    memcpy(destination, source, kept);
    destination[kept] = '\0';
    return length;
}

size_t boundedAppend(char *destination, const char *source, size_t size) {
    size_t used = strnlen(destination, size);
    // No terminator within size: nothing is written and the result exceeds size.
    if (used == size) return used + strlen(source);
    return used + boundedCopy(destination + used, source, size - used);
}

std::string discoveryText(const char *text) {
    std::string safe = text;
    for (char &c : safe) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"') c = ' ';
    }
    return safe;
}
