// A USB printer's IEEE 1284 device ID, as the device-ID request returns it,
// into the make and model, the search-form URI and the discovery line.
// Invariants: the ID text is terminated inside its buffer and no longer
// than 1022 bytes; every copy stays terminated within the sizes given; the
// URI (compared, never printed) starts with "echousb://"; the text put into
// a discovery line holds no quote or control character, so the line stays
// one line of four fields.
//
// Input: two bytes picking the make-and-model and URI sizes, then the
// device-ID reply.
#include <cstring>
#include <string>
#include <vector>

#include "backend/common/backendConstants.h"
#include "backend/common/boundedText.h"
#include "backend/usb/usbDevice.h"
#include "fuzz/fuzzCheck.h"

namespace {

void checkPlain(const std::string &text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 && u != 0x7F && c != '"');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t makeModelSize = 1 + data[0] % 64 * 4;
    size_t uriSize = 1 + data[1] % 64 * 16;
    data += 2;
    size -= 2;
    char reply[backend::kDeviceIdBytes] = {};
    memcpy(reply, data, std::min(size, sizeof reply));
    int length = unpackUsbDeviceId(reply);
    FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) <= backend::kDeviceIdMaxText);
    FUZZ_CHECK(memchr(reply, '\0', sizeof reply) != nullptr);
    FUZZ_CHECK(strlen(reply) <= static_cast<size_t>(length));  // the ID may hold a NUL

    // Guard bytes after each buffer show a write beyond its size.
    std::vector<char> makeModel(makeModelSize + 8, '#');
    std::vector<char> uri(uriSize + 8, '#');
    makeUsbDeviceUri(reply, makeModel.data(), makeModelSize, uri.data(), uriSize);
    for (size_t i = 0; i < 8; i++) FUZZ_CHECK(makeModel[makeModelSize + i] == '#' && uri[uriSize + i] == '#');
    FUZZ_CHECK(memchr(makeModel.data(), '\0', makeModelSize) != nullptr);
    FUZZ_CHECK(memchr(uri.data(), '\0', uriSize) != nullptr);

    std::string uriText(uri.data());
    std::string scheme = "echousb://";
    FUZZ_CHECK(uriText.compare(0, scheme.size(), scheme, 0, std::min(scheme.size(), uriSize - 1)) == 0);
    checkPlain(discoveryText(makeModel.data()));
    return 0;
}
