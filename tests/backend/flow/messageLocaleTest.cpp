// The session language from the message locale: the name rules as a table,
// the locale query in this process, and the language a backend hands to the
// plug-in with each status read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/common/messageLocale.h"
#include "tests/backend/backendHarness.h"
#include "tests/backend/flow/backendProgram.h"

namespace {

TEST(backendMessageLocale, LanguageFromLocaleName) {
    const struct {
        const char *name, *language;
    } cases[] = {
        {"de_DE.eucDE", "de_DE.UTF-8"},
        {"ja", "ja_JP.UTF-8"},
        {"ja.eucJP", "ja.UTF-8"},
        {"ja_JP", "ja_JP.UTF-8"},
        {"sv_SE", "sv_SE.UTF-8"},
        {"sv_SE.ISO-8859-1@euro", "sv_SE.UTF-8"},
        {"C", "C"},
        {"POSIX", "POSIX"},
        {"C.UTF-8", "C.UTF-8"},
        {"", ".UTF-8"},
    };
    for (const auto &c : cases) EXPECT_EQ(languageFromLocaleName(c.name), c.language) << c.name;
}

TEST(backendMessageLocale, LongNamesAreCutTo63Characters) {
    std::string name(100, 'x');
    EXPECT_EQ(languageFromLocaleName(name.c_str()), name.substr(0, 63));
    std::string fits(57, 'y');
    EXPECT_EQ(languageFromLocaleName(fits.c_str()), fits + ".UTF-8");
    EXPECT_EQ(languageFromLocaleName((fits + "yy").c_str()), fits + "yy.UTF");
}

// Each case in a child, since the locale belongs to the process.
std::string languageWithEnvironment(const char *lcAll, const char *lcMessages) {
    int link[2];
    if (pipe(link) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(link[0]);
        unsetenv("LANG");
        unsetenv("LANGUAGE");
        lcAll != nullptr ? setenv("LC_ALL", lcAll, 1) : unsetenv("LC_ALL");
        lcMessages != nullptr ? setenv("LC_MESSAGES", lcMessages, 1) : unsetenv("LC_MESSAGES");
        std::string language = getMessageLocale();
        ssize_t n = write(link[1], language.data(), language.size());
        _exit(n == static_cast<ssize_t>(language.size()) ? 0 : 1);
    }
    close(link[1]);
    std::string text;
    char buffer[128];
    ssize_t n;
    while ((n = read(link[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(link[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

TEST(backendMessageLocale, MessageLocaleComesFromTheEnvironment) {
    EXPECT_EQ(languageWithEnvironment(nullptr, nullptr), "C");
    // glibc reports the POSIX locale by its other name, C.
    EXPECT_EQ(languageWithEnvironment("POSIX", nullptr), "C");
    EXPECT_EQ(languageWithEnvironment(nullptr, "C.UTF-8"), "C.UTF-8");
    EXPECT_EQ(languageWithEnvironment("C.UTF-8", "POSIX"), "C.UTF-8");
    // A locale that is not installed leaves the one in effect.
    EXPECT_EQ(languageWithEnvironment(nullptr, "xx_NOWHERE.eucXX"), "C");
}

// Builds locale name from source and charmap into dir; false when the
// machine has no locale sources.
bool makeLocale(const std::string &dir, const char *source, const char *charmap, const char *name) {
    std::string command = std::string("localedef -c -i ") + source + " -f " + charmap + " " + dir + "/" +
                          name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

TEST(backendMessageLocale, BackendHandsTheLanguageToEveryStatusRead) {
    ScratchDir dir;
    ModelFiles model(dir);
    writeFile(model.script, "GetCap 1\n");
    std::vector<std::string> env = {"PPD=" + writePpd(dir, 1),
                                    "DUPLINK_PLUGIN_DIR=" + makePluginDir(dir, kBidihostScript)};
    // The job itself does not matter here: the null device takes it.
    std::vector<std::string> args = {"echoparallel:/dev/null", "42", "alice", "report", "1", ""};

    std::string locales = dir.file("locales");
    mkdir(locales.c_str(), 0755);
    // glibc looks a name with a code set up under the code set's normal form.
    bool haveLocales = makeLocale(locales, "sv_SE", "ISO-8859-1", "sv_SE.iso88591") &&
                       makeLocale(locales, "de_DE", "ISO-8859-1", "de_DE");
    const struct {
        std::string variable, startRead;
        bool generated;
    } cases[] = {
        {"LC_ALL=POSIX", "StartRead 1 C", false},
        {"LC_MESSAGES=C.UTF-8", "StartRead 1 C.UTF-8", false},
        {"LC_MESSAGES=sv_SE.ISO-8859-1", "StartRead 1 sv_SE.UTF-8", true},
        {"LC_MESSAGES=de_DE", "StartRead 1 de_DE.UTF-8", true},
    };
    for (const auto &c : cases) {
        if (c.generated && !haveLocales) continue;
        unlink(model.log.c_str());
        std::vector<std::string> caseEnv = env;
        caseEnv.push_back(c.variable);
        if (c.generated) {
            caseEnv.push_back("LOCPATH=" + locales);
            // glibc's setlocale keeps a list made from LOCPATH to the end.
            caseEnv.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        BackendResult run = runBackend(kEchoParallel, args, caseEnv, "job");
        EXPECT_EQ(run.status, 0) << c.variable;
        std::vector<std::string> calls = readLines(model.log);
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.startRead), calls.end()) << c.variable;
    }
    if (!haveLocales) GTEST_SKIP() << "no locale sources (package locales) to build sv_SE and de_DE from";
}

}  // namespace
