/*
 * Turns the PPD, the features captured from the job and the job's options into one shell command
 * for the renderer. build_render_command marks defaults, then captured features, then options,
 * reads the marked paper size and resolution, and collects mapped parameters into a DocInfo list
 * that build_doc_info renders. Every word taken from the PPD is quoted with shell_word before
 * formatting.
 */
#include "filter/render_command.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// libcups marks its whole PPD interface deprecated, yet it is the library's
// own way to mark options in a PPD; only those warnings are silenced, and
// only in this file, which holds every PPD call of the filter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>

#include "filter/constants.h"
#include "filter/ppd_keys.h"

using filter::kTokenSize;

namespace {

// These four characters keep a special meaning inside the shell's double quotes, so each one gets
// a backslash and counts as two bytes: "a$b" gives 4.
bool needs_escape(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

size_t escaped_length(const char *text) {
    size_t length = 0;
    for (; *text != '\0'; ++text) length += needs_escape(*text) ? 2 : 1;
    return length;
}

// Appends text escaped for double quotes; the caller has checked the room.
size_t append_escaped(char *buffer, size_t length, const char *text) {
    for (; *text != '\0'; ++text) {
        if (needs_escape(*text)) buffer[length++] = '\\';
        buffer[length++] = *text;
    }
    buffer[length] = '\0';
    return length;
}

// These are characters the shell never treats specially outside quotes; a value made only of them
// needs no quoting.
bool is_plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           strchr("._-+,:/=@%", c) != nullptr;
}

void lower_ascii(char *text) {
    for (; *text != '\0'; ++text) {
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
    }
}

// The leading decimal integer, as strtol reads it, kept within int.
int resolution_number(const char *text) {
    // strtol stops at the first non-digit, so "600dpi" gives 600, and a choice with no leading
    // digits gives 0.
    long number = strtol(text, nullptr, 10);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

// With always false, a parameter already in the list keeps its first value, so the paper size and
// resolution added first win over a job option mapped to the same parameter.
void add_doc_info(ParamList &doc_info, const char *parameter, const char *value) {
    param_list_add(doc_info, parameter, value, static_cast<int32_t>(strlen(value) + 1), false);
}

struct PpdCloser {
    void operator()(ppd_file_t *ppd) const { ppdClose(ppd); }
};
struct MapFreer {
    void operator()(OptKeyEntry *map) const { opt_key_map_free(map); }
};
struct ListFreer {
    void operator()(ParamList *list) const { param_list_free(*list); }
};

}  // namespace

void mark_captured_features(ppd_file_t *ppd, ParamList captured) {
    int count = param_list_count(captured);
    if (count == 0) return;
    // The pairs borrow each node's key and value pointers, so only the array is freed afterwards.
    auto *pairs = static_cast<cups_option_t *>(calloc(static_cast<size_t>(count), sizeof(cups_option_t)));
    if (pairs == nullptr) return;
    int i = 0;
    for (ParamNode *node = captured; node != nullptr; node = node->next, ++i) {
        // Lower-casing changes the captured list itself, so callers see the lowered values
        // afterwards.
        lower_ascii(node->value);
        pairs[i].name = node->key;
        pairs[i].value = node->value;
    }
    // The head is the newest: marking from the tail keeps the job's order.
    for (i = count - 1; i >= 0; --i) cupsMarkOptions(ppd, 1, &pairs[i]);
    free(pairs);
}

// ` -sDocInfo="` then key=value pairs joined by "," then `"`.
int build_doc_info(char *buffer, ParamList list, size_t buffer_size) {
    static constexpr char kOpen[] = " -sDocInfo=\"";
    size_t length = strlen(buffer);
    // The opening text must fit with room left for the closing quote and the NUL; on failure, the
    // text already in the buffer is emptied too.
    if (length + sizeof kOpen - 1 >= buffer_size - 1) {
        buffer[0] = '\0';
        return -1;
    }
    memcpy(buffer + length, kOpen, sizeof kOpen);
    length += sizeof kOpen - 1;
    for (ParamNode *node = list; node != nullptr; node = node->next) {
        size_t key_length = escaped_length(node->key);
        size_t value_length = escaped_length(node->value);
        // Two bytes cover '=' and ','. The strict test against buffer_size - 1 keeps two more
        // bytes for the closing quote and the NUL. For example, key "a" with value "x$y" needs 1 +
        // 4 + 2 = 7 bytes.
        if (length + key_length + value_length + 2 >= buffer_size - 1) {
            buffer[0] = '\0';
            return -1;
        }
        length = append_escaped(buffer, length, node->key);
        buffer[length++] = '=';
        length = append_escaped(buffer, length, node->value);
        if (node->next != nullptr) buffer[length++] = ',';
    }
    buffer[length++] = '"';
    buffer[length] = '\0';
    return static_cast<int>(length);
}

std::string shell_word(std::string_view value) {
    bool plain = true;
    for (char c : value) plain = plain && is_plain(c);
    if (plain) return std::string(value);
    // Inside single quotes only the quote itself needs care: close, escape, reopen.
    std::string word = "'";
    for (char c : value) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

int build_render_command(cups_option_t *options, int num_options, ParamList captured, char *command,
                         size_t command_size) {
    if (command_size > 0) command[0] = '\0';
    const char *ppd_path = getenv(filter::kPpdEnv);
    if (ppd_path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    std::unique_ptr<ppd_file_t, PpdCloser> ppd(ppdOpenFile(ppd_path));
    if (!ppd) return -1;

    char driver[kTokenSize], model[kTokenSize], device[kTokenSize];
    // The opvp keywords and the key map are read by path, apart from libcups, and each opens the
    // file again.
    if (read_opvp_keys(ppd_path, driver, model, device) < 0) return -1;
    std::unique_ptr<OptKeyEntry, MapFreer> map(read_opt_key_map(ppd_path));
    if (!map) return -1;

    // The order matters: defaults come first, then the job's own feature requests, then the job's
    // options, so a later mark replaces an earlier one for the same option.
    ppdMarkDefaults(ppd.get());
    mark_captured_features(ppd.get(), captured);
    cupsMarkOptions(ppd.get(), num_options, options);

    // Ghostscript needs both a paper size and a resolution number.
    ppd_choice_t *paper = ppdFindMarkedChoice(ppd.get(), filter::kOptionPageSize);
    ppd_choice_t *resolution = ppdFindMarkedChoice(ppd.get(), filter::kOptionResolution);
    if (paper == nullptr || resolution == nullptr) {
        errno = EINVAL;
        return -1;
    }

    ParamList doc_info = nullptr;
    // The owner frees the list through the pointer to the local head, so nodes added below are
    // released on every return.
    std::unique_ptr<ParamList, ListFreer> doc_info_owner(&doc_info);
    const char *parameter = opt_key_map_lookup(map.get(), filter::kOptionPageSize);
    if (parameter != nullptr) add_doc_info(doc_info, parameter, paper->choice);
    parameter = opt_key_map_lookup(map.get(), filter::kOptionResolution);
    if (parameter != nullptr) add_doc_info(doc_info, parameter, resolution->choice);
    for (int i = 0; i < num_options; ++i) {
        parameter = opt_key_map_lookup(map.get(), options[i].name);
        if (parameter != nullptr) add_doc_info(doc_info, parameter, options[i].value);
    }

    char doc_info_text[filter::kDocInfoSize] = "";
    int doc_info_length = build_doc_info(doc_info_text, doc_info, sizeof doc_info_text);
    // This is checked before formatting, so an oversized DocInfo fails without writing a partial
    // command.
    if (doc_info_length < 0 ||
        static_cast<size_t>(doc_info_length) + filter::kCommandFixedLength >= command_size) {
        errno = E2BIG;
        return -1;
    }

    // Ghostscript knows paper sizes only by its own lower-case names; DocInfo
    // above keeps the PPD keyword as marked.
    char paper_name[PPD_MAX_NAME];
    // The copy leaves the marked choice untouched for DocInfo above, and it is cut to PPD_MAX_NAME
    // - 1 bytes.
    snprintf(paper_name, sizeof paper_name, "%s", paper->choice);
    lower_ascii(paper_name);
    int written = snprintf(command, command_size, filter::kCommandFormat,
                           resolution_number(resolution->choice), shell_word(paper_name).c_str(),
                           shell_word(device).c_str(), shell_word(driver).c_str(), shell_word(model).c_str());
    if (written >= 0) {
        size_t length = static_cast<size_t>(written);
        size_t total = length + static_cast<size_t>(doc_info_length) + sizeof filter::kCommandTail;
        // The tail is counted with its NUL, so the whole command, terminator included, must fit in
        // command_size.
        if (total <= command_size) {
            memcpy(command + length, doc_info_text, static_cast<size_t>(doc_info_length));
            memcpy(command + length + doc_info_length, filter::kCommandTail, sizeof filter::kCommandTail);
            return doc_info_length + static_cast<int>(filter::kCommandFixedLength);
        }
    }
    command[0] = '\0';
    errno = E2BIG;
    return -1;
}

#pragma GCC diagnostic pop
