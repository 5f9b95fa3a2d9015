// Builders of IPP and HTTP byte strings for the quayd-spool tests.
#pragma once

#include <cstdint>
#include <string>

namespace nptest {

// One IPP/1.1 attribute: value-tag, name-length, name, value-length, value.
std::string ipp_attr(int value_tag, const std::string &name, const std::string &value);

// A big-endian integer of `bytes` bytes.
std::string be(uint32_t value, int bytes);

// An IPP request: version, operation, request-id, the operation group with
// charset and language plus `extra` attributes, the end tag and `data`.
std::string ipp_request(int operation, uint32_t request_id, const std::string &extra = "",
                        const std::string &data = "", int version = 0x0101);

// An HTTP POST of `body` to `target` as application/ipp with its length.
std::string http_post(const std::string &target, const std::string &body);

}  // namespace nptest
