// The renderer command from a PPD, the job's options and the captured
// features, as the filter builds it. Invariant: /bin/sh's word splitting
// (wordexp, command substitution refused) turns a built command into the
// same fourteen words every time, each exactly the text that was meant,
// so no printer or job text is ever expanded or splits a word.
//
// Input: the job's options (one line, as the filter gets them), the
// captured features (one line of key=value pairs split by ';'), then the
// PPD text.
#include <wordexp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "filter/constants.h"
#include "filter/ppd_keys.h"
#include "filter/render_command.h"
#include "fuzz/fuzzCheck.h"

namespace {

constexpr size_t kCommandWords = 14;

std::string_view takeLine(std::string_view &input) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

ParamList features(std::string_view line) {
    ParamList list = nullptr;
    while (!line.empty()) {
        std::string pair(line.substr(0, line.find(';')));
        line.remove_prefix(std::min(line.size(), pair.size() + 1));
        size_t equals = pair.find('=');
        std::string key = pair.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
        param_list_add(list, key.c_str(), value.c_str(), static_cast<int32_t>(value.size() + 1), true);
    }
    return list;
}

std::string ppdKey(const char *path, const char *keyword) {
    char driver[filter::kTokenSize], model[filter::kTokenSize], device[filter::kTokenSize];
    read_opvp_keys(path, driver, model, device);
    if (strcmp(keyword, "driver") == 0) return driver;
    if (strcmp(keyword, "model") == 0) return model;
    return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.find('\0') != std::string_view::npos)
        return 0;  // neither options nor PPD lines carry NUL bytes
    std::string optionText(takeLine(input));
    std::string_view featureLine = takeLine(input);
    MemoryFile ppd(input.data(), input.size());
    setenv(filter::kPpdEnv, ppd.path(), 1);

    cups_option_t *options = nullptr;
    int count = cupsParseOptions(optionText.c_str(), 0, &options);
    ParamList captured = features(featureLine);
    char command[filter::kCommandSize];
    int result = build_render_command(options, count, captured, command, sizeof command);
    param_list_free(captured);
    cupsFreeOptions(count, options);
    if (result < 0) {
        FUZZ_CHECK(command[0] == '\0');
        return 0;
    }
    FUZZ_CHECK(strlen(command) < sizeof command);

    wordexp_t words;
    FUZZ_CHECK(wordexp(command, &words, WRDE_NOCMD | WRDE_UNDEF) == 0);
    FUZZ_CHECK(words.we_wordc == kCommandWords);
    FUZZ_CHECK(strcmp(words.we_wordv[0], "gs") == 0);
    FUZZ_CHECK(strncmp(words.we_wordv[1], "-r", 2) == 0);
    FUZZ_CHECK(strncmp(words.we_wordv[2], "-sPAPERSIZE=", 12) == 0);
    FUZZ_CHECK(words.we_wordv[8] == "-sDEVICE=" + ppdKey(ppd.path(), "device"));
    FUZZ_CHECK(words.we_wordv[9] == "-sDriver=" + ppdKey(ppd.path(), "driver"));
    FUZZ_CHECK(words.we_wordv[10] == "-sModel=" + ppdKey(ppd.path(), "model"));
    FUZZ_CHECK(strncmp(words.we_wordv[11], "-sDocInfo=", 10) == 0);
    FUZZ_CHECK(strcmp(words.we_wordv[12], "-sOutputFile=-") == 0);
    FUZZ_CHECK(strcmp(words.we_wordv[13], "-") == 0);
    wordfree(&words);
    return 0;
}
