// A parallel port's autoprobe file and device URIs. Invariants: make and
// model are at most 255 characters and go into a discovery line without a
// quote or control character; a device path is the URI's resource part,
// cut at its first '?'.
//
// Input: a device URI up to the first NUL byte, then the autoprobe file.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/common/backendConstants.h"
#include "backend/common/boundedText.h"
#include "backend/parallel/parallelPort.h"
#include "fuzz/fuzzCheck.h"

namespace {

void checkDiscoveryText(const std::string &text) {
    for (char c : discoveryText(text.c_str())) {
        unsigned char u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 && u != 0x7F && c != '"');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string uri(input.substr(0, nul));
    std::string_view probe = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    std::string path = parallelDevicePath(uri.c_str());
    // libcups decodes %-escapes of the resource (a '?' the path holds came
    // from one) and gives a URI without a resource the path "/".
    if (uri.find('%') == std::string::npos) FUZZ_CHECK(path.find('?') == std::string::npos);

    std::string file(probe);
    FILE *stream = fmemopen(file.data(), file.size() + 1, "r");
    if (file.empty() || stream == nullptr) {
        if (stream != nullptr) fclose(stream);
        return 0;
    }
    ParallelModel model = readAutoprobe(stream);
    fclose(stream);
    FUZZ_CHECK(model.manufacturer.size() < backend::kParallelFieldBytes);
    FUZZ_CHECK(model.model.size() < backend::kParallelFieldBytes);
    checkDiscoveryText(model.manufacturer);
    checkDiscoveryText(model.model);
    return 0;
}
