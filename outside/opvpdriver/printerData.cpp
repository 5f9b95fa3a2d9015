/*
 * Builds the printer data's line records: begin_record writes the word, each add_ call appends a
 * space and one field, and end_record closes the line, so calls go in that order with add_text
 * last.
 */
#include "outside/opvpdriver/printerData.h"

#include <charconv>
#include <cstdlib>

#include "outside/opvpdriver/opvpDriver.h"

namespace opvpdriver {

void begin_record(std::string &out, const char *word) { out += word; }

void add_int(std::string &out, long long value) {
    char digits[24];
    // 24 chars hold any long long, whose longest form is 20 chars with its sign.
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out += ' ';
    out.append(digits, end.ptr);
}

void add_fix(std::string &out, int value) {
    // Hundredths, rounded half away from zero; 64 bits hold any int * 100.
    constexpr long long kDenominator = 1LL << kOpvpFixFractionBits;
    long long magnitude = std::llabs(static_cast<long long>(value));
    // With 8 fraction bits, value -128 gives magnitude 128 and (12800 + 128) / 256 = 50
    // hundredths, written " -0.5".
    long long hundredths = (magnitude * 100 + kDenominator / 2) / kDenominator;
    // A negative value that rounds to zero is written " 0", not " -0".
    if (value < 0 && hundredths != 0) {
        out += " -";
    } else {
        out += ' ';
    }
    char digits[24];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, hundredths / 100);
    out.append(digits, end.ptr);
    long long fraction = hundredths % 100;
    if (fraction != 0) {
        out += '.';
        out += static_cast<char>('0' + fraction / 10);
        // A trailing zero is left off: 50 hundredths give ".5".
        if (fraction % 10 != 0) out += static_cast<char>('0' + fraction % 10);
    }
}

void add_real(std::string &out, double value) {
    char digits[32];
    std::to_chars_result end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
    out += ' ';
    out.append(digits, end.ptr);
}

void add_text(std::string &out, const char *text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += ' ';
    if (text == nullptr) return;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        // Control bytes and the backslash become \xHH, so a text never breaks its line and a
        // backslash always starts an escape.
        if (*p < 0x20 || *p == 0x7f || *p == '\\') {
            out += "\\x";
            out += kHex[*p >> 4];
            out += kHex[*p & 0x0f];
        } else {
            out += static_cast<char>(*p);
        }
    }
}

void end_record(std::string &out) { out += '\n'; }

}  // namespace opvpdriver
