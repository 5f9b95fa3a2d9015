// The DocInfo argument built from the renderer parameters (job options and
// PPD choices). Invariant: the shell's reading of the built argument (one
// word, wordexp with command substitution refused) gives back exactly
// "-sDocInfo=" and the pairs as key=value joined by commas, head first; an
// argument that does not fit is refused with an empty buffer.
//
// Input: pairs "key=value" separated by NUL bytes; the first byte sets how
// much of the buffer is already taken.
#include <wordexp.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "filter/constants.h"
#include "filter/render_command.h"
#include "fuzz/fuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string prefix(data[0] % 128, 'p');
    ParamList list = nullptr;
    std::vector<std::string> pairs;  // head first
    while (!input.empty()) {
        std::string pair(input.substr(0, input.find('\0')));
        input.remove_prefix(std::min(input.size(), pair.size() + 1));
        size_t equals = pair.find('=');
        std::string key = pair.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
        param_list_add(list, key.c_str(), value.c_str(), static_cast<int32_t>(value.size() + 1), true);
        pairs.insert(pairs.begin(), key + "=" + value);
    }
    std::string expected = "-sDocInfo=";
    for (size_t i = 0; i < pairs.size(); i++) expected += (i > 0 ? "," : "") + pairs[i];

    char buffer[filter::kDocInfoSize];
    snprintf(buffer, sizeof buffer, "%s", prefix.c_str());
    int length = build_doc_info(buffer, list, sizeof buffer);
    param_list_free(list);
    if (length < 0) {
        FUZZ_CHECK(buffer[0] == '\0');
        return 0;
    }
    FUZZ_CHECK(static_cast<size_t>(length) == strlen(buffer) && static_cast<size_t>(length) < sizeof buffer);
    FUZZ_CHECK(std::string_view(buffer, prefix.size()) == prefix);
    wordexp_t words;
    FUZZ_CHECK(wordexp(buffer + prefix.size(), &words, WRDE_NOCMD | WRDE_UNDEF) == 0);
    FUZZ_CHECK(words.we_wordc == 1 && words.we_wordv[0] == expected);
    wordfree(&words);
    return 0;
}
