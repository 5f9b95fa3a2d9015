// The PPD readers, the DocInfo argument and the renderer command, against
// the fixture PPD and variants of it.
#include "filter/render_command.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filter/constants.h"
#include "filter/ppd_keys.h"
#include "tests/filter/filter_test_util.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The cases show how ppd_value_token takes one token from the text after a keyword. Leading
// blanks, tabs, colons and double quotes are skipped, and the token stops at the next quote,
// blank, tab, CR or LF, while a colon or asterisk within it is kept. Longer tokens are cut to 255
// characters, and text with nothing usable gives an empty token.
TEST(FilterPpdKeys, ValueToken) {
    const std::pair<std::string, std::string> cases[] = {
        {":opvp", "opvp"},
        {": \"opvp\"", "opvp"},
        {"\t:: \t\"\"opvp\"\r", "opvp"},
        {": \"Model X\"", "Model"},
        {": \"\"", ""},
        {"", ""},
        {": a\tb", "a"},
        {": a:b", "a:b"},
        {": " + std::string(300, 'x'), std::string(255, 'x')},
        {" : *x\r\n", "*x"},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        char token[filter::kTokenSize];
        // The buffer is filled with '#' first, so a token, even an empty one, only reads back
        // correctly when the function writes its own terminator.
        memset(token, '#', sizeof token);
        // The returned count is the token's length, without the terminator.
        EXPECT_EQ(ppd_value_token(text, token, sizeof token), expected.size());
        EXPECT_EQ(std::string(token), expected);
    }
}

// read_opvp_keys takes lines that begin with *opvpModel, *opvpDriver and *opvpDevice, matched as
// prefixes: after *opvpModelName the rest is Name: "N", whose token is "Name:". A later line
// overwrites an earlier one until all three are found, and then reading stops. An indented keyword
// does not count, and a missing keyword or a missing file gives -1.
TEST(FilterPpdKeys, OpvpKeywords) {
    struct Case {
        const char *name;
        std::string ppd;
        int result;
        const char *driver, *model, *device;
    } cases[] = {
        {"quoted values", "*opvpModel: \"M\"\n*opvpDriver: \"D\"\n*opvpDevice: \"opvp\"\n", 0, "D", "M",
         "opvp"},
        {"bare values, CR kept in the line",
         "*opvpDevice:opvp\r\n*opvpDriver: libdrv.so\r\n*opvpModel: \"Model X\"", 0, "libdrv.so", "Model",
         "opvp"},
        {"later line overwrites", "*opvpModel: A\n*opvpModel: B\n*opvpDriver: D\n*opvpDevice: d\n", 0, "D",
         "B", "d"},
        {"keyword prefix counts", "*opvpModelName: \"N\"\n*opvpDriver: D\n*opvpDevice: d\n", 0, "D",
         "Name:", "d"},
        {"empty driver", "*opvpModel: M\n*opvpDriver: \"\"\n*opvpDevice: d\n", 0, "", "M", "d"},
        {"reading stops once all are found",
         "*opvpModel: M\n*opvpDriver: D\n*opvpDevice: d\n*opvpModel: late\n", 0, "D", "M", "d"},
        {"indented keyword is no keyword", "*opvpModel: M\n*opvpDriver: D\n *opvpDevice: d\n", -1, nullptr,
         nullptr, nullptr},
        {"missing device", "*opvpModel: M\n*opvpDriver: D\n", -1, nullptr, nullptr, nullptr},
    };
    std::string dir = make_temp_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/keys.ppd", c.ppd);
        char driver[filter::kTokenSize], model[filter::kTokenSize], device[filter::kTokenSize];
        ASSERT_EQ(read_opvp_keys((dir + "/keys.ppd").c_str(), driver, model, device), c.result);
        // After a failure only the result is checked, not the buffers.
        if (c.result < 0) continue;
        EXPECT_STREQ(driver, c.driver);
        EXPECT_STREQ(model, c.model);
        EXPECT_STREQ(device, c.device);
    }
    char driver[filter::kTokenSize], model[filter::kTokenSize], device[filter::kTokenSize];
    EXPECT_EQ(read_opvp_keys((dir + "/absent.ppd").c_str(), driver, model, device), -1);
}

// read_opt_key_map takes each line that begins with "*%ZVPpdToOptKey" and a space, and splits the
// rest at runs of spaces into an option and its parameter, ignoring further words. Only spaces
// separate: a tab stays inside a token, and a tab right after the keyword does not qualify the
// line. Lines ended by CR count like those ended by LF. A last line without an end, or a line
// without a parameter, adds nothing. An empty map is still returned, and a missing file gives
// nullptr.
TEST(FilterPpdKeys, OptionKeyMap) {
    struct Case {
        const char *name;
        std::string ppd;
        Pairs expected;  // in map order
    } cases[] = {
        {"entries in file order",
         "*%ZVPpdToOptKey PageSize PS\n*%ZVPpdToOptKey Resolution RES\r*%ZVPpdToOptKey MediaType MT\n",
         {{"PageSize", "PS"}, {"Resolution", "RES"}, {"MediaType", "MT"}}},
        {"runs of blanks and extra tokens", "*%ZVPpdToOptKey   PageSize  PS extra\n", {{"PageSize", "PS"}}},
        {"tab belongs to the token",
         "*%ZVPpdToOptKey\tPageSize PS\n*%ZVPpdToOptKey A\tB C\n",
         {{"A\tB", "C"}}},
        {"option without parameter",
         "*%ZVPpdToOptKey PageSize\n*%ZVPpdToOptKey Duplex DX\n",
         {{"Duplex", "DX"}}},
        {"other keywords", "*%ZVPpdToOptKeys A B\n%ZVPpdToOptKey A B\n *%ZVPpdToOptKey A B\n", {}},
        {"last line without its end is not used", "*%ZVPpdToOptKey A B\n*%ZVPpdToOptKey C D", {{"A", "B"}}},
        {"no map lines", "*PPD-Adobe: \"4.3\"\n", {}},
    };
    std::string dir = make_temp_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/map.ppd", c.ppd);
        OptKeyMap map = read_opt_key_map((dir + "/map.ppd").c_str());
        ASSERT_NE(map, nullptr);
        Pairs entries;
        // The map is an array ended by an entry whose option is null.
        for (OptKeyEntry *entry = map; entry->option != nullptr; ++entry) {
            entries.emplace_back(entry->option, entry->parameter);
        }
        EXPECT_EQ(entries, c.expected);
        opt_key_map_free(map);
    }
    EXPECT_EQ(read_opt_key_map((dir + "/absent.ppd").c_str()), nullptr);
}

// Lookup goes in file order and returns the parameter of the first entry whose option matches
// exactly, with case and full length counted. Freeing a null map is allowed.
TEST(FilterPpdKeys, LookupFindsTheFirstExactOption) {
    std::string dir = make_temp_dir();
    write_file(dir + "/map.ppd", "*%ZVPpdToOptKey PageSize PS\n*%ZVPpdToOptKey PageSize PAPER\n");
    OptKeyMap map = read_opt_key_map((dir + "/map.ppd").c_str());
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(opt_key_map_lookup(map, "PageSize"), "PS");
    EXPECT_EQ(opt_key_map_lookup(map, "pagesize"), nullptr);
    EXPECT_EQ(opt_key_map_lookup(map, "Page"), nullptr);
    opt_key_map_free(map);
    opt_key_map_free(nullptr);
}

// Because each add goes to the head, the last pair given ends up first in the list.
ParamList make_list(const Pairs &job_order) {
    ParamList list = nullptr;
    for (const auto &[key, value] : job_order) {
        param_list_add(list, key.c_str(), value.c_str(), static_cast<int32_t>(value.size() + 1), true);
    }
    return list;
}

// build_doc_info writes ' -sDocInfo="', then the pairs from the list head on as key=value joined
// by commas, then a closing quote, with a backslash before each ", \, $ and `. It returns the
// length written, or -1 with the buffer emptied when the result does not fit. The empty argument
// is 13 characters, so 14 bytes hold it and 13 do not. With "ab=cd" it is 18 characters and fits
// 20 bytes, while 19 characters, from a longer value or an escaped $, are refused at 20.
TEST(FilterDocInfo, EscapesForDoubleQuotesAndKeepsToTheBuffer) {
    struct Case {
        const char *name;
        Pairs job_order;  // the list's head is the last pair
        size_t size;
        const char *expected;  // nullptr: does not fit
    } cases[] = {
        {"empty list", {}, 1024, " -sDocInfo=\"\""},
        {"head first", {{"PS", "A4"}, {"RES", "600dpi"}}, 1024, " -sDocInfo=\"RES=600dpi,PS=A4\""},
        {"shell characters", {{"K\"$", "a\"b\\c$d`e"}}, 1024, " -sDocInfo=\"K\\\"\\$=a\\\"b\\\\c\\$d\\`e\""},
        {"other characters unchanged", {{"k", "a'b c;d|e&f!g*"}}, 1024, " -sDocInfo=\"k=a'b c;d|e&f!g*\""},
        {"opening only just fits", {}, 14, " -sDocInfo=\"\""},
        {"opening does not fit", {}, 13, nullptr},
        {"pair only just fits", {{"ab", "cd"}}, 20, " -sDocInfo=\"ab=cd\""},
        {"pair one byte too long", {{"ab", "cde"}}, 20, nullptr},
        {"escapes count", {{"ab", "c$"}}, 20, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ParamList list = make_list(c.job_order);
        std::vector<char> buffer(c.size, '#');
        // The rest of the buffer is '#', so partial text left by a failed build, or a result
        // without its terminator, would show in the comparison.
        buffer[0] = '\0';
        int length = build_doc_info(buffer.data(), list, buffer.size());
        if (c.expected == nullptr) {
            EXPECT_EQ(length, -1);
            EXPECT_STREQ(buffer.data(), "") << "buffer emptied";
        } else {
            EXPECT_EQ(length, static_cast<int>(strlen(c.expected)));
            EXPECT_STREQ(buffer.data(), c.expected);
        }
        param_list_free(list);
    }
}

// shell_word leaves a value bare when it holds only letters, digits and characters such as
// -._+,:/=@%, and the empty value stays empty. Any other value is put in single quotes, with each
// quote inside written as '\''.
TEST(FilterDocInfo, ShellWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"opvp", "opvp"},
        {"", ""},
        {"libdrv-1.0_x+y,z:/usr/lib/a=b@c%d", "libdrv-1.0_x+y,z:/usr/lib/a=b@c%d"},
        {"a b", "'a b'"},
        {"op;touch${IFS}x", "'op;touch${IFS}x'"},
        {"it's", "'it'\\''s'"},
        {"$(id)`id`", "'$(id)`id`'"},
    };
    for (const auto &[value, expected] : cases) EXPECT_EQ(shell_word(value), expected) << value;
}

// Builds the command expected from build_render_command. doc_info is given already escaped, and
// the device, driver and model already as shell words.
std::string command(const std::string &resolution, const std::string &paper, const std::string &doc_info,
                    const std::string &device = "opvp", const std::string &driver = "D",
                    const std::string &model = "M") {
    return "gs -r" + resolution + " -sPAPERSIZE=" + paper +
           " -q -dBATCH -dSAFER -dQUIET -dNOPAUSE -sDEVICE=" + device + " -sDriver=" + driver +
           " -sModel=" + model + " -sDocInfo=\"" + doc_info + "\" -sOutputFile=- -";
}

struct CommandCase {
    const char *name;
    std::vector<std::string> drop, add;  // changes to the fixture PPD
    Pairs options;                       // the job's options
    Pairs captured;                      // features in job order
    std::string expected;                // empty: the build fails
};

std::vector<CommandCase> command_cases() {
    // With 880 'v's the DocInfo argument is 13 + 3 + 880 + 10 + 6 = 912 characters, which is
    // accepted. One 'v' more makes 913, and the build fails.
    const std::string v880(880, 'v'), v881(881, 'v');
    const std::string long_value(255, 'L');
    // The cases show how the command is chosen. A job option beats a captured feature of the same
    // option, and the newest capture beats older ones. The media option sets the page size. The
    // paper name is lower-cased, and -r takes the resolution's number. Options without a map line
    // stay out of DocInfo. A missing opvp keyword or a missing Resolution option fails the build.
    return {
        {"defaults only", {}, {}, {}, {}, command("600", "a4", "RES=600dpi,PS=A4")},
        {"job option in DocInfo",
         {},
         {},
         {{"MediaType", "plain"}},
         {},
         command("600", "a4", "MT=plain,RES=600dpi,PS=A4")},
        {"captured feature",
         {},
         {},
         {},
         {{"PageSize", "Letter"}},
         command("600", "letter", "RES=600dpi,PS=Letter")},
        {"job option beats captured feature",
         {},
         {},
         {{"PageSize", "Letter"}},
         {{"PageSize", "A4"}},
         command("600", "letter", "RES=600dpi,PS=Letter")},
        {"last request of the job wins",
         {},
         {},
         {},
         {{"PageSize", "Legal"}, {"PageSize", "Letter"}},
         command("600", "letter", "RES=600dpi,PS=Letter")},
        {"captured resolution",
         {},
         {},
         {},
         {{"Resolution", "300DPI"}},
         command("300", "a4", "RES=300dpi,PS=A4")},
        {"media option picks the page size",
         {},
         {},
         {{"media", "Legal"}},
         {},
         command("600", "legal", "RES=600dpi,PS=Legal")},
        {"unmapped options stay out",
         {},
         {},
         {{"Duplex", "None"}, {"foo", "bar"}},
         {},
         command("600", "a4", "RES=600dpi,PS=A4")},
        {"no PageSize map line",
         {"*%ZVPpdToOptKey PageSize"},
         {},
         {{"MediaType", "plain"}},
         {},
         command("600", "a4", "MT=plain,RES=600dpi")},
        {"no map lines", {"*%ZVPpdToOptKey"}, {}, {{"MediaType", "plain"}}, {}, command("600", "a4", "")},
        {"map line with a tab",
         {"*%ZVPpdToOptKey PageSize"},
         {"*%ZVPpdToOptKey\tPageSize PS"},
         {},
         {},
         command("600", "a4", "RES=600dpi")},
        {"map line with only an option",
         {"*%ZVPpdToOptKey PageSize"},
         {"*%ZVPpdToOptKey PageSize"},
         {},
         {},
         command("600", "a4", "RES=600dpi")},
        {"empty driver",
         {"*opvpDriver"},
         {"*opvpDriver: \"\""},
         {},
         {},
         command("600", "a4", "RES=600dpi,PS=A4", "opvp", "")},
        {"shell characters in DocInfo",
         {},
         {},
         {{"MediaType", "a\"b\\c$d`e"}},
         {},
         command("600", "a4", "MT=a\\\"b\\\\c\\$d\\`e,RES=600dpi,PS=A4")},
        {"shell characters in the device",
         {"*opvpDevice"},
         {"*opvpDevice: \"op;touch${IFS}x\""},
         {},
         {},
         command("600", "a4", "RES=600dpi,PS=A4", "'op;touch${IFS}x'")},
        {"quote in the model",
         {"*opvpModel"},
         {"*opvpModel: \"it's\""},
         {},
         {},
         command("600", "a4", "RES=600dpi,PS=A4", "opvp", "D", "'it'\\''s'")},
        {"DocInfo of 912 characters",
         {},
         {},
         {{"MediaType", v880}, {"Resolution", "72dpi"}},
         {},
         command("72", "a4", "MT=" + v880 + ",RES=72dpi,PS=A4")},
        {"DocInfo of 913 characters", {}, {}, {{"MediaType", v881}, {"Resolution", "72dpi"}}, {}, ""},
        {"DocInfo beyond its buffer", {}, {}, {{"MediaType", std::string(1100, 'v')}}, {}, ""},
        {"command beyond its buffer",
         {"*opvpModel", "*opvpDriver", "*opvpDevice"},
         {"*opvpModel: " + long_value, "*opvpDriver: " + long_value, "*opvpDevice: " + long_value},
         {{"MediaType", std::string(200, 'v')}},
         {},
         ""},
        {"no device keyword", {"*opvpDevice"}, {}, {}, {}, ""},
        {"no model keyword", {"*opvpModel"}, {}, {}, {}, ""},
        {"no Resolution option",
         {"*OpenUI *Resolution", "*OrderDependency: 20", "*DefaultResolution", "*Resolution ",
          "*CloseUI: *Resolution"},
         {},
         {},
         {},
         ""},
    };
}

// For each case the PPD variable names an edited fixture, the job's options are built with
// cupsAddOption, and the captures are built as a list. A failed build must return -1 with an empty
// buffer. A successful one returns the length of its DocInfo argument plus kCommandFixedLength,
// not the length of the whole command. In the defaults case the argument '
// -sDocInfo="RES=600dpi,PS=A4"' has 29 characters, so the result is 29 + kCommandFixedLength.
TEST(FilterRenderCommand, BuildsTheCommandFromPpdFeaturesAndOptions) {
    std::string dir = make_temp_dir();
    for (const CommandCase &c : command_cases()) {
        SCOPED_TRACE(c.name);
        setenv("PPD", write_fixture_ppd(dir, c.drop, c.add).c_str(), 1);
        cups_option_t *options = nullptr;
        int num_options = 0;
        for (const auto &[name, value] : c.options) {
            num_options = cupsAddOption(name.c_str(), value.c_str(), num_options, &options);
        }
        ParamList captured = make_list(c.captured);
        char buffer[filter::kCommandSize];
        // Prefilled so that a build leaving its buffer unterminated would show.
        memset(buffer, '#', sizeof buffer);
        int result = build_render_command(options, num_options, captured, buffer, sizeof buffer);
        if (c.expected.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(buffer, "") << "no command after a failed build";
        } else {
            EXPECT_EQ(std::string(buffer), c.expected);
            size_t doc_info = c.expected.find(" -sDocInfo=");
            size_t tail = c.expected.rfind(" -sOutputFile=");
            EXPECT_EQ(result, static_cast<int>(tail - doc_info + filter::kCommandFixedLength));
        }
        param_list_free(captured);
        cupsFreeOptions(num_options, options);
    }
    unsetenv("PPD");
}

// The build changes the captured list itself: its values are lower-cased in place, so the caller
// then finds letter where the job said Letter.
TEST(FilterRenderCommand, CapturedValuesAreLowerCasedInPlace) {
    std::string dir = make_temp_dir();
    setenv("PPD", write_fixture_ppd(dir).c_str(), 1);
    ParamList captured = make_list({{"PageSize", "Letter"}, {"MediaType", "THICK-x"}});
    char buffer[filter::kCommandSize];
    ASSERT_GE(build_render_command(nullptr, 0, captured, buffer, sizeof buffer), 0);
    EXPECT_STREQ(param_list_find(captured, "PageSize"), "letter");
    EXPECT_STREQ(param_list_find(captured, "MediaType"), "thick-x");
    param_list_free(captured);
    unsetenv("PPD");
}

// Each of these fails with -1: no PPD variable, a missing file, a file that is no PPD, and a
// 120-byte buffer too small for the fixture's command. Where it is checked, the buffer is left
// empty even after holding "old".
TEST(FilterRenderCommand, FailsWithoutAUsablePpd) {
    char buffer[filter::kCommandSize] = "old";
    unsetenv("PPD");
    EXPECT_EQ(build_render_command(nullptr, 0, nullptr, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
    std::string dir = make_temp_dir();
    setenv("PPD", (dir + "/absent.ppd").c_str(), 1);
    EXPECT_EQ(build_render_command(nullptr, 0, nullptr, buffer, sizeof buffer), -1);
    write_file(dir + "/garbage.ppd", "not a PPD\n");
    setenv("PPD", (dir + "/garbage.ppd").c_str(), 1);
    EXPECT_EQ(build_render_command(nullptr, 0, nullptr, buffer, sizeof buffer), -1);
    setenv("PPD", write_fixture_ppd(dir).c_str(), 1);
    EXPECT_EQ(build_render_command(nullptr, 0, nullptr, buffer, 120), -1) << "small command buffer";
    EXPECT_STREQ(buffer, "");
    unsetenv("PPD");
}

}  // namespace
