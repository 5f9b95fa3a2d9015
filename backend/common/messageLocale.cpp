/*
 * Derives the bidi session language from the message locale by replacing its code set with UTF-8.
 */
#include "backend/common/messageLocale.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "backend/common/backendConstants.h"

namespace {

bool isPlainLocale(const char *name) { return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0; }

}  // namespace

std::string languageFromLocaleName(const char *name) {
    char language[backend::kLanguageBytes];
    // Keeps the name up to its first '.', cut to 63 characters: "de_DE.ISO-8859-1" gives "de_DE"
    // and, below, "de_DE.UTF-8"; "C.UTF-8" is not plain and gives "C.UTF-8".
    snprintf(language, sizeof language, "%.*s", static_cast<int>(strcspn(name, ".")), name);
    if (strcmp(name, "ja") == 0) snprintf(language, sizeof language, "%s", "ja_JP");

    std::string result =
        isPlainLocale(name) ? std::string(name) : std::string(language) + backend::kUtf8Suffix;
    if (result.size() >= backend::kLanguageBytes) result.resize(backend::kLanguageBytes - 1);
    return result;
}

std::string getMessageLocale() {
    const char *name = setlocale(LC_MESSAGES, "");
    // setlocale returns null when the environment names a locale that cannot be set; the name of
    // the locale in effect is then queried instead.
    if (name == nullptr || isPlainLocale(name)) name = setlocale(LC_MESSAGES, nullptr);
    return languageFromLocaleName(name != nullptr ? name : "C");
}
