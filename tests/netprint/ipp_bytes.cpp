/*
 * Turns integers, IPP attributes, whole IPP requests and HTTP POSTs into the raw byte strings the
 * tests feed to quayd-spool. ipp_request builds on ipp_attr, which builds on be, and http_post
 * wraps any body with its length.
 */
#include "tests/netprint/ipp_bytes.h"

namespace nptest {

std::string be(uint32_t value, int bytes) {
    std::string s;
    // Most significant byte first, so be(0x0101, 2) gives 0x01 0x01. Bits above `bytes` bytes are
    // dropped: be(0x10000, 2) gives two zero bytes.
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
}

std::string ipp_attr(int value_tag, const std::string &name, const std::string &value) {
    return std::string(1, static_cast<char>(value_tag)) + be(name.size(), 2) + name + be(value.size(), 2) +
           value;
}

std::string ipp_request(int operation, uint32_t request_id, const std::string &extra, const std::string &data,
                        int version) {
    return be(version, 2) + be(operation, 2) + be(request_id, 4) + "\x01" +
           ipp_attr(0x47, "attributes-charset", "utf-8") +
           ipp_attr(0x48, "attributes-natural-language", "en") + extra + "\x03" + data;
}

std::string http_post(const std::string &target, const std::string &body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Type: application/ipp\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace nptest
