// The language a backend hands to its bidi session: the message locale's
// language with the UTF-8 code set.
#pragma once

#include <string>

// Returns the session language for a locale name: the name up to its first
// '.' (at most 63 characters; "ja" alone widened to "ja_JP") followed by
// ".UTF-8", or the name itself when it is "C" or "POSIX". At most 63
// characters.
std::string languageFromLocaleName(const char *name);

// Sets the message locale from the environment (LC_ALL, LC_MESSAGES, LANG)
// and returns languageFromLocaleName of its name. When the environment names
// no usable locale, or names "C" or "POSIX", the message locale in effect is
// used instead.
std::string getMessageLocale();
