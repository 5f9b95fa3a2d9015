// spool_input: byte-exact spooling, feature capture and failure cleanup.
#include "filter/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/constants.h"
#include "filter/feature_capture.h"
#include "tests/filter/filter_test_util.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kBlock = filter::kBlockSize;

// Whether path is a spool file name in dir: the fixed start, six unique
// characters, ".ps".
bool is_spool_name(const std::string &path, const std::string &dir) {
    // The name must be exactly dir, "/zorvane_opvp_data", six characters and ".ps". The six
    // characters themselves are not checked.
    std::string start = dir + "/zorvane_opvp_data";
    return path.size() == start.size() + 6 + 3 && path.compare(0, start.size(), start) == 0 &&
           path.compare(path.size() - 3, 3, ".ps") == 0;
}

// The directory the spool file goes to in this process.
std::string spool_dir() {
    const char *dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The list head first, values read as text.
Pairs list_pairs(ParamList list) {
    Pairs pairs;
    for (ParamNode *node = list; node != nullptr; node = node->next) {
        // Stored sizes include the terminator, so size - 1 gives the value's text length.
        pairs.emplace_back(node->key, std::string(node->value, static_cast<size_t>(node->size - 1)));
    }
    return pairs;
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(count));
    return data;
}

// Each call writes the data into a fresh directory and returns a read-only descriptor, or -1.
int file_input(const std::string &data) {
    std::string path = make_temp_dir() + "/job.ps";
    write_file(path, data);
    return open(path.c_str(), O_RDONLY);
}

struct SpoolOutcome {
    int fd = -1;
    std::string spooled;
    Pairs captured;
    int pages = 0;
};

// Spools input through spool_input and checks what every success shares.
SpoolOutcome spool(int input) {
    SpoolOutcome outcome;
    char path[filter::kSpoolPathSize];
    outcome.fd = input;
    PageCount pages;
    // spool_input takes the input descriptor by reference. It closes the input unless it is 0, and
    // in its place hands back the spool file's descriptor, or -1 on failure, filling path with the
    // name it used.
    ParamList captured = spool_input(outcome.fd, path, sizeof path, &pages);
    outcome.pages = pages.pages;
    outcome.captured = list_pairs(captured);
    param_list_free(captured);
    EXPECT_TRUE(is_spool_name(path, spool_dir())) << path;
    // The name is unlinked right after the file is made, so the data lives on only through the
    // descriptor.
    EXPECT_FALSE(file_exists(path)) << "the name is removed at once";
    // On failure there is no descriptor left to inspect.
    if (outcome.fd < 0) return outcome;
    struct stat info;
    EXPECT_EQ(fstat(outcome.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "spool file for its owner only";
    // The descriptor comes back rewound to offset 0, so reading it yields the whole job.
    EXPECT_EQ(lseek(outcome.fd, 0, SEEK_CUR), 0) << "handed back at its start";
    outcome.spooled = read_all(outcome.fd);
    close(outcome.fd);
    unlink(path);
    return outcome;
}

// Spools input whose reads return exactly the given pieces: a
// sequenced-packet socket keeps the boundaries of what its writer sends.
// The outcome's fd is -1 when no such input could be made.
SpoolOutcome spool_chunks(const std::vector<std::string> &chunks) {
    int pair[2];
    // If the socket pair cannot be made, the default outcome with fd -1 is returned, and the
    // callers' ASSERT stops the case.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) < 0) return SpoolOutcome();
    // The writer runs on its own thread because spool_input blocks reading the other end. Closing
    // its end after the last chunk gives the spool its end of file.
    std::thread writer([&chunks, fd = pair[1]] {
        for (const std::string &chunk : chunks) {
            if (send(fd, chunk.data(), chunk.size(), 0) < 0) break;
        }
        close(fd);
    });
    SpoolOutcome outcome = spool(pair[0]);
    writer.join();
    return outcome;
}

std::string repeat(char c, size_t count) { return std::string(count, c); }

std::string all_bytes(size_t size) {
    std::string data(size, '\0');
    unsigned state = 12345;
    for (char &c : data) {
        // A fixed linear congruential sequence gives the same pseudo-random bytes on every run;
        // the state's bits from 16 up become each byte.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

struct CaptureCase {
    const char *name;
    std::string input;
    Pairs expected;  // head first: the last capture of the job comes first
};

const std::string kFeatureA4 = "%%BeginFeature: *PageSize A4\n";

// A line of size bytes, its LF included.
std::string pad(size_t size) { return std::string(size - 1, 'p') + "\n"; }

std::vector<CaptureCase> capture_cases() {
    // Feature lines must begin with "%%BeginFeature:" in exactly that case. Blanks, tabs and
    // asterisks are then skipped, the key runs to the next blank or tab, and the value is the next
    // word, with further words ignored. Both are cut to 255 bytes: the 300-byte value keeps its
    // first 255. Nothing after the colon gives an empty pair.
    const std::string v255 = repeat('v', 255), v300 = repeat('w', 300);
    // 255 'k's and then "tail5": the key is cut at 255 bytes, the remaining "tail5" is read as the
    // value, and "A4" is dropped.
    const std::string key260 = repeat('k', 255) + "tail5";
    // A 256-byte name makes its own entry unusable, while the next entry is still taken.
    const std::string name256 = repeat('N', 256);
    // Dictionary lines must begin with "<<" and end with ">>setpagedevice" right before the line
    // end, with no blank before the operator. Only /Name(string) entries count, each value running
    // to the first ")" and holding at most 255 bytes. ZVPageSizeName is stored as PageSize, and
    // the entries are pushed in turn, so the later one is the head. Only complete lines shorter
    // than a block are examined: "%%BeginFeature: *PageSize A4 " is 29 bytes, so kBlock - 30 'x's
    // and the LF make a full-block line, which is skipped.
    return {
        {"empty input", "", {}},
        {"feature with blank after colon", "%%BeginFeature: *PageSize A4\n", {{"PageSize", "A4"}}},
        {"feature without blank", "%%BeginFeature:*PageSize A4\n", {{"PageSize", "A4"}}},
        {"feature with trailing words", "%%BeginFeature: *PageSize A4 x y\n", {{"PageSize", "A4"}}},
        {"feature with tabs", "%%BeginFeature:\t**PageSize\t\tA4\r", {{"PageSize", "A4"}}},
        {"feature ended by CR LF", "%%BeginFeature: *PageSize A4\r\n", {{"PageSize", "A4"}}},
        {"feature with nothing after the colon", "%%BeginFeature:\n", {{"", ""}}},
        {"feature keyword in other case", "%%beginfeature: *PageSize A4\n", {}},
        {"feature value of 255 bytes", "%%BeginFeature: *MediaType " + v255 + "\n", {{"MediaType", v255}}},
        {"feature value of 300 bytes",
         "%%BeginFeature: *MediaType " + v300 + " end\n",
         {{"MediaType", v300.substr(0, 255)}}},
        {"feature key of 260 bytes", "%%BeginFeature: *" + key260 + " A4\n", {{repeat('k', 255), "tail5"}}},
        {"repeated features",
         "%%BeginFeature: *PageSize A4\nx\n%%BeginFeature: *PageSize Letter\n",
         {{"PageSize", "Letter"}, {"PageSize", "A4"}}},
        {"feature line never scanned as a dictionary",
         "%%BeginFeature: *A B <</C(d)>>setpagedevice\n",
         {{"A", "B"}}},
        {"dictionary with empty value", "<</A()>>setpagedevice\n", {{"A", ""}}},
        {"dictionary value with a blank", "<</A(x y)>>setpagedevice\n", {}},
        {"two entries, the second at the head", "<</A(x)/B(y)>>setpagedevice\n", {{"B", "y"}, {"A", "x"}}},
        {"blanks inside the dictionary", "<< /A(x) /B (y) >>setpagedevice\r", {{"A", "x"}}},
        {"blank before the operator", "<< /PageSize (A4) >> setpagedevice\n", {}},
        {"blank before the line end", "<</PageSize(A4)>>setpagedevice \n", {}},
        {"blank before the dictionary", " <</PageSize(A4)>>setpagedevice\n", {}},
        {"hyphen in the name", "<</Media-Type(x)>>setpagedevice\n", {}},
        {"8-bit byte in the name", "<</A\xe9(x)/B(y)>>setpagedevice\n", {{"B", "y"}}},
        {"page size name renamed",
         "<</ZVPageSizeName(A4)/MediaType(Plain)>>setpagedevice\n",
         {{"MediaType", "Plain"}, {"PageSize", "A4"}}},
        {"only string values", "<</PageSize[595 842]/Duplex true/M(p)>>setpagedevice\n", {{"M", "p"}}},
        {"solidus and parenthesis inside a value", "<</A(a/b(c)>>setpagedevice\n", {{"A", "a/b(c"}}},
        {"value of 255 bytes", "<</A(" + v255 + ")>>setpagedevice\n", {{"A", v255}}},
        {"value of 256 bytes", "<</A(" + v255 + "v)>>setpagedevice\n", {}},
        {"name of 256 bytes", "<</" + name256 + "(x)/B(y)>>setpagedevice\n", {{"B", "y"}}},
        {"unclosed value", "<</A(x>>setpagedevice\n", {}},
        {"shortest dictionary line", "<<>>setpagedevice\n", {}},
        {"no line end at all", "%%BeginFeature: *PageSize A4", {}},
        {"line of a full block is not examined",
         "%%BeginFeature: *PageSize A4 " + repeat('x', kBlock - 30) + "\n",
         {}},
        {"line one byte short of a block is examined",
         "%%BeginFeature: *PageSize A4 " + repeat('x', kBlock - 31) + "\n",
         {{"PageSize", "A4"}}},
        {"feature line in the middle of a block", pad(kBlock / 2 - 10) + kFeatureA4, {{"PageSize", "A4"}}},
        {"feature line across two blocks", pad(kBlock - 10) + kFeatureA4, {}},
        {"line longer than a block, then a feature",
         repeat('z', 600000) + "\n%%BeginFeature: *PageSize A4\n",
         {{"PageSize", "A4"}}},
    };
}

// Each input must come back byte for byte, and its captures must match, head first.
TEST(FilterSpool, CapturesFeaturesAndCopiesEveryByte) {
    for (const CaptureCase &c : capture_cases()) {
        SCOPED_TRACE(c.name);
        SpoolOutcome outcome = spool(file_input(c.input));
        ASSERT_GE(outcome.fd, 0);
        EXPECT_EQ(outcome.spooled, c.input);
        EXPECT_EQ(outcome.captured, c.expected);
    }
}

// Binary data, mixed line ends, NULs and lines longer than a block must all be spooled unchanged.
TEST(FilterSpool, CopiesArbitraryBytesExactly) {
    const std::vector<std::pair<const char *, std::string>> inputs = {
        {"random bytes over several blocks", all_bytes(3 * kBlock + 777)},
        {"LF, CR and CR LF ends", "a\nb\rc\r\nd\n\re\r\r\n\n"},
        {"NUL bytes", std::string("%%BeginFeature: *A\0B\n\0\0\n", 24)},
        {"one long line without ends", repeat('q', 2 * kBlock + 5)},
    };
    for (const auto &[name, data] : inputs) {
        SCOPED_TRACE(name);
        SpoolOutcome outcome = spool(file_input(data));
        ASSERT_GE(outcome.fd, 0);
        EXPECT_EQ(outcome.spooled, data);
    }
}

// The captures of input read in full blocks, found the plain way: every
// block cut into lines byte by byte, every complete line shorter than a
// block examined.
Pairs captured_line_by_line(const std::string &input) {
    FeatureCapture list;
    // The file is read in whole blocks, and no line continues across a block boundary: line
    // restarts empty for each block, and a partial line at a block's end is dropped.
    for (size_t block = 0; block < input.size(); block += kBlock) {
        std::string line;
        for (size_t i = block; i < std::min(input.size(), block + kBlock); ++i) {
            line += input[i];
            // A line that reaches a full block without ending is discarded unexamined, and
            // assembly starts again.
            if (line.size() == kBlock) {
                line.clear();
            } else if (input[i] == '\r' || input[i] == '\n') {
                examine_line(list, line);
                line.clear();
            }
        }
    }
    Pairs pairs = list_pairs(list.list);
    param_list_free(list.list);
    return pairs;
}

// Jobs dense with lines that begin like captures, and with the same bytes
// inside lines, ended by LF, CR or CR LF, some across block boundaries.
TEST(FilterSpool, CapturesEveryLineThatALineByLineScanWould) {
    const char *pieces[] = {"%%BeginFeature: *PageSize A4",
                            "%%BeginFeature:*K%<V x",
                            "<</A(x)/B(y)>>setpagedevice",
                            "<</ZVPageSizeName(<%)>>setpagedevice",
                            "%!PS comment",
                            "<a0b1c2>",
                            "x %%BeginFeature: *No No",
                            "y <</No(no)>>setpagedevice",
                            "",
                            "%",
                            "<",
                            "<<>>setpagedevice"};
    const char *ends[] = {"\n", "\r", "\r\n", "\n\r", ""};
    // A fixed seed makes the three jobs the same on every run.
    unsigned state = 2024;
    auto next = [&state](unsigned range) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    };
    for (int job = 0; job < 3; ++job) {
        SCOPED_TRACE(job);
        std::string input;
        while (input.size() < 2 * kBlock + 1000) {
            input += pieces[next(sizeof pieces / sizeof pieces[0])];
            // About one piece in 50 is followed by 1000 'q's, and one in 200 of those runs is a
            // whole block instead. This pushes lines past the block length and across block
            // boundaries.
            if (next(50) == 0) input += std::string(next(200) == 0 ? kBlock : 1000, 'q');
            input += ends[next(sizeof ends / sizeof ends[0])];
        }
        Pairs expected = captured_line_by_line(input);
        // Makes sure each job holds over a thousand captures, so the comparison covers far more
        // than a handful of lines.
        EXPECT_GT(expected.size(), 1000u);
        SpoolOutcome outcome = spool(file_input(input));
        ASSERT_GE(outcome.fd, 0);
        EXPECT_TRUE(outcome.spooled == input);
        EXPECT_TRUE(outcome.captured == expected)
            << outcome.captured.size() << " captures, " << expected.size() << " expected";
    }
}

// Line assembly starts afresh with every read of the input.
TEST(FilterSpool, FeatureLineSplitAcrossReads) {
    // Each read is cut into lines on its own. The first read's unended "%%BeginFea" is dropped,
    // and the next read's text is examined from its own start, so "junk" never joins the feature
    // line after it.
    struct SplitCase {
        const char *name;
        std::vector<std::string> chunks;
        Pairs expected;
    } cases[] = {
        {"split feature line", {"%%BeginFea", "ture: *PageSize A4\n"}, {}},
        {"rest of a line examined on its own",
         {"junk", "%%BeginFeature: *PageSize A4\n"},
         {{"PageSize", "A4"}}},
        {"whole lines in separate reads",
         {"%%BeginFeature: *PageSize A4\n", "<</MediaType(Thick)>>setpagedevice\n"},
         {{"MediaType", "Thick"}, {"PageSize", "A4"}}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        SpoolOutcome outcome = spool_chunks(c.chunks);
        ASSERT_GE(outcome.fd, 0);
        std::string all;
        for (const std::string &chunk : c.chunks) all += chunk;
        EXPECT_EQ(outcome.spooled, all);
        EXPECT_EQ(outcome.captured, c.expected);
    }
}

// Pages are counted from the job's page comments as its lines really run,
// whatever the reads of the input cut them into, and not inside embedded
// documents.
TEST(FilterSpool, CountsPageComments) {
    // two_pages has two "%%Page:" comments; its "%%Pages: 2" header does not count.
    const std::string two_pages =
        "%!PS-Adobe-3.0\n%%Pages: 2\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n";
    // Unlike feature capture, page counting follows lines across reads. A comment split over two
    // or three reads still counts, while text left at the end of one read without a line end joins
    // the next read's first line, so "x" then "%%Page: 1 1" is no page comment. Only "%%Page:" at
    // a line start counts, an unended last line included. Comments between %%BeginDocument and
    // %%EndDocument do not count, and these nest: in the embedded case the depth goes 1, 2, 1, 0,
    // so only the first and last page comments count. A stray %%EndDocument does not stop later
    // counting.
    struct PageCase {
        const char *name;
        std::vector<std::string> chunks;
        int pages;
    } cases[] = {
        {"no page comments", {"%!PS\nshowpage\n"}, 0},
        {"two pages", {two_pages}, 2},
        {"CR, LF and CR LF line ends", {"%%Page: 1 1\r%%Page: 2 2\r\n%%Page: 3 3\n%%Page: 4 4"}, 4},
        {"not at a line start", {"x%%Page: 1 1\n %%Page: 2 2\n"}, 0},
        {"other comments that begin alike", {"%%Pages: 3\n%%PageBoundingBox: 0 0 1 1\n%%Page 1\n"}, 0},
        {"embedded document",
         {"%%Page: 1 1\n%%BeginDocument: a.eps\n%%Page: 1 1\n%%BeginDocument: b\n%%Page: x 1\n"
          "%%EndDocument\n%%Page: 2 2\n%%EndDocument\n%%Page: 2 2\n"},
         2},
        {"stray end of a document", {"%%EndDocument\n%%Page: 1 1\n"}, 1},
        {"comment split after its first byte", {two_pages + "%", "%Page: 3 3\n"}, 3},
        {"comment split before its colon", {two_pages + "%%Page", ": 3 3\n"}, 3},
        {"comment split over three reads", {"%%Pa", "g", "e: 1 1\n"}, 1},
        {"document start split", {"%%BeginDoc", "ument\n%%Page: 1 1\n%%EndDocument\n%%Page: 1 1\n"}, 1},
        {"line end at the end of a read", {"x\n", "%%Page: 1 1\n"}, 1},
        {"CR at the end of a read", {"x\r", "%%Page: 1 1\n"}, 1},
        {"read ending inside a line", {"x", "%%Page: 1 1\n"}, 0},
        {"split prefix that turns out another line", {"%%Pa", "rt\n%%Page: 1 1\n"}, 1},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.name);
        SpoolOutcome outcome = spool_chunks(c.chunks);
        ASSERT_GE(outcome.fd, 0);
        EXPECT_EQ(outcome.pages, c.pages);
    }
    // Whole blocks of a file, a comment across the boundary between two.
    SpoolOutcome outcome =
        spool(file_input(pad(kBlock - 3) + "%%Page: 1 1\n" + pad(kBlock) + "%%Page: 2 2\n"));
    EXPECT_EQ(outcome.pages, 2);
}

// spool_input closes its input except for descriptor 0. The test fills descriptor 0 with a job
// through dup2 and restores it afterwards.
TEST(FilterSpool, ClosesItsInputButNeverDescriptorZero) {
    int input = file_input("x\n");
    SpoolOutcome outcome = spool(input);
    ASSERT_GE(outcome.fd, 0);
    EXPECT_EQ(fcntl(input, F_GETFD), -1) << "a file input is closed";

    int saved = dup(0);
    int job = file_input("%%BeginFeature: *PageSize A4\n");
    ASSERT_EQ(dup2(job, 0), 0);
    close(job);
    outcome = spool(0);
    EXPECT_EQ(outcome.spooled, "%%BeginFeature: *PageSize A4\n");
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input stays open";
    dup2(saved, 0);
    close(saved);
}

// A read error ends the job where it stopped; it is no failure.
TEST(FilterSpool, ReadErrorEndsTheInput) {
    // Reading a directory descriptor fails at once. Spooling still succeeds, with an empty spool
    // file and the input closed.
    int input = open(make_temp_dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(input, 0);
    SpoolOutcome outcome = spool(input);
    EXPECT_GE(outcome.fd, 0);
    EXPECT_EQ(outcome.spooled, "");
    EXPECT_EQ(fcntl(input, F_GETFD), -1) << "the input is closed";
}

// Restores TMPDIR as it was when the guard was made.
class TmpdirGuard {
public:
    // Presence is recorded apart from the value, since an unset TMPDIR and an empty one are
    // restored differently.
    TmpdirGuard() {
        const char *value = getenv("TMPDIR");
        had_ = value != nullptr;
        if (had_) saved_ = value;
    }
    ~TmpdirGuard() {
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    TmpdirGuard(const TmpdirGuard &) = delete;
    TmpdirGuard &operator=(const TmpdirGuard &) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

// The spool file goes to TMPDIR (the scheduler's private directory), or to
// /tmp when it is unset or empty, under a name of its own each time.
TEST(FilterSpool, SpoolsUnderAUniqueNameInTmpdir) {
    TmpdirGuard guard;
    std::string own = make_temp_dir();
    struct Case {
        const char *what;
        const char *tmpdir;  // nullptr: unset
        std::string expected_dir;
    } cases[] = {
        {"unset", nullptr, "/tmp"},
        {"empty", "", "/tmp"},
        {"a directory", own.c_str(), own},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tmpdir == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", c.tmpdir, 1);
        }
        std::vector<std::string> names;
        // Two spools in a row in the same directory must pick different names.
        for (int i = 0; i < 2; i++) {
            int fd = file_input("%%BeginFeature: *PageSize A4\n");
            char path[filter::kSpoolPathSize];
            // Called here without the page-count argument.
            ParamList captured = spool_input(fd, path, sizeof path);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(read_all(fd), "%%BeginFeature: *PageSize A4\n");
            EXPECT_EQ(list_pairs(captured), (Pairs{{"PageSize", "A4"}}));
            EXPECT_TRUE(is_spool_name(path, c.expected_dir)) << path;
            EXPECT_FALSE(file_exists(path));
            param_list_free(captured);
            close(fd);
            names.emplace_back(path);
        }
        EXPECT_NE(names[0], names[1]) << "each spool file gets a name of its own";
    }
}

// A spool directory that is missing, or whose path does not fit, fails the
// spool step cleanly: no descriptor, no list, the input closed.
TEST(FilterSpool, UnusableTmpdirFails) {
    TmpdirGuard guard;
    std::string missing = make_temp_dir() + "/absent";
    // One slash and kSpoolPathSize 'd's cannot fit a path buffer of kSpoolPathSize bytes, so this
    // case expects ENAMETOOLONG.
    std::string too_long = "/" + std::string(filter::kSpoolPathSize, 'd');
    struct Case {
        std::string tmpdir;
        int error;
    } cases[] = {{missing, ENOENT}, {too_long, ENAMETOOLONG}};
    for (const Case &c : cases) {
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        int input = file_input("%%BeginFeature: *PageSize A4\n");
        int fd = input;
        char path[filter::kSpoolPathSize];
        ParamList captured = spool_input(fd, path, sizeof path);
        // errno is left set to the cause of the failure.
        EXPECT_EQ(errno, c.error) << c.tmpdir.substr(0, 40);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(captured, nullptr);
        EXPECT_EQ(fcntl(input, F_GETFD), -1) << "the input is closed on failure too";
    }
}

// A short write (here: the file size limit) releases everything and leaves
// no spool file. Run in a child so the limit binds nothing else.
TEST(FilterSpool, WriteFailureLeavesNothing) {
    int input = file_input("%%BeginFeature: *PageSize A4\n" + repeat('x', 3 * kBlock));
    ASSERT_GE(input, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ is ignored, so writing past the limit makes write fail with EFBIG instead of
        // killing the child. The one-block limit is far below a job of more than three blocks.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {kBlock, kBlock};
        setrlimit(RLIMIT_FSIZE, &limit);
        int fd = input;
        char path[filter::kSpoolPathSize];
        ParamList captured = spool_input(fd, path, sizeof path);
        // The child checks spool_input's results itself and reports them only through its exit
        // status.
        bool ok = fd == -1 && captured == nullptr && errno == EFBIG && access(path, F_OK) != 0 &&
                  fcntl(input, F_GETFD) == -1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "spool_input should fail with EFBIG, an empty list, no spool file and its input closed";
    // spool_files_left looks in /tmp for names that look like spool files.
    EXPECT_TRUE(spool_files_left().empty());
    close(input);
}

// examine_line returns 1 for a feature line, 2 for a dictionary line ending in setpagedevice (an
// empty dictionary included), and 0 for anything else, such as a line not starting with "<<".
// Whatever it captures goes onto the given list, head first.
TEST(FilterSpool, ExamineLineTellsTheKindOfLine) {
    FeatureCapture list;
    EXPECT_EQ(examine_line(list, "%%BeginFeature: *A b\n"), 1);
    EXPECT_EQ(examine_line(list, "<</C(d)>>setpagedevice\n"), 2);
    EXPECT_EQ(examine_line(list, "<<>>setpagedevice\r"), 2);
    EXPECT_EQ(examine_line(list, ">>setpagedevice\n"), 0);
    EXPECT_EQ(examine_line(list, "<>>setpagedevice\n"), 0);
    EXPECT_EQ(examine_line(list, "\n"), 0);
    EXPECT_EQ(list_pairs(list.list), (Pairs{{"C", "d"}, {"A", "b"}}));
    param_list_free(list.list);
}

// Captured features hold a bounded amount of memory whatever the job
// holds: a pair that repeats the one just captured adds nothing, and once
// the capture's memory is used up further pairs are not captured, the
// earlier ones staying as they were.
TEST(FilterSpool, CapturedFeaturesStayWithinTheirBound) {
    const struct {
        const char *what;
        std::string line;
        Pairs head;  // the newest pairs once the job is spooled
        bool bounded;
    } cases[] = {
        {"one pair repeated", "<</A(x)/A(x)/A(x)>>setpagedevice\n", {{"A", "x"}}, false},
        {"two pairs taking turns", "<</A(x)/B(y)>>setpagedevice\n", {{"B", "y"}, {"A", "x"}}, true},
        {"feature lines repeated", "%%BeginFeature: *PageSize A4\n", {{"PageSize", "A4"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string job;
        while (job.size() < 8 * filter::kCaptureLimit) job += c.line;
        job += "%%BeginFeature: *Last One\n";
        SpoolOutcome outcome = spool(file_input(job));
        ASSERT_GE(outcome.fd, 0);
        EXPECT_TRUE(outcome.spooled == job);
        std::size_t bytes = 0;
        // Each pair is charged its node, both strings with their terminators, and
        // kCaptureNodeOverhead. This total must stay within kCaptureLimit.
        for (const auto &pair : outcome.captured) {
            bytes += sizeof(ParamNode) + pair.first.size() + 1 + pair.second.size() + 1 +
                     filter::kCaptureNodeOverhead;
        }
        EXPECT_LE(bytes, filter::kCaptureLimit);
        const Pairs &pairs = outcome.captured;
        // A pair equal to the newest capture is not added again, so repeated lines keep a single
        // node and the closing feature still gets in. Alternating A and B pairs are new each time,
        // so they fill the memory to within 600 bytes of the limit. After that "Last One" is
        // refused, and the earliest captures stay at the list's tail.
        if (c.bounded) {
            // Full: the last feature of the job was not taken.
            ASSERT_GE(pairs.size(), c.head.size());
            EXPECT_GT(bytes, filter::kCaptureLimit - 600);
            EXPECT_EQ(Pairs(pairs.end() - 2, pairs.end()), (Pairs{{"B", "y"}, {"A", "x"}}));
        } else {
            Pairs want = {{"Last", "One"}};
            want.insert(want.end(), c.head.begin(), c.head.end());
            EXPECT_EQ(pairs, want);
        }
    }
}

}  // namespace
