// Spool directories and the job list, including many processes appending
// while another removes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "netprint/common/spool.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kRoot = "/var/spool/quayd/";
const std::string kList = "/var/spool/quayd/lp1/quayd-job-list";

class netprintSpool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkdir(kRoot.c_str(), 0777), 0); }
};

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string create_document(const char *printer) {
    const char *path = nullptr;
    int fd = spool_create_file(printer, &path);
    if (fd < 0 || !path) return "";
    close(fd);
    return path;
}

TEST_F(netprintSpool, FirstUseCreatesThePrinterDirectory) {
    umask(022);
    std::string doc = create_document("lp1");
    ASSERT_EQ(doc.rfind("/var/spool/quayd/lp1/", 0), 0u) << doc;
    EXPECT_EQ(doc.size(), std::string("/var/spool/quayd/lp1/XXXXXX").size());
    EXPECT_EQ(mode_of("/var/spool/quayd/lp1"), 0777u);
    EXPECT_EQ(mode_of(doc), 0600u);
    EXPECT_STREQ(spool_dir("lp1"), "/var/spool/quayd/lp1");
    std::string other = create_document("lp1");
    EXPECT_NE(other, doc);
}

TEST_F(netprintSpool, FallsBackToVarSpool) {
    ASSERT_TRUE(nptest::write_file(kRoot + "plain", "x"));
    ASSERT_EQ(mkdir("/var/spool/elsewhere", 0777), 0);
    ASSERT_EQ(symlink("/var/spool/elsewhere", (kRoot + "link").c_str()), 0);
    const std::string too_long(4080, 'n');
    for (const std::string &printer : {std::string("plain"), std::string("link"), too_long}) {
        SCOPED_TRACE(printer.substr(0, 10));
        EXPECT_STREQ(spool_dir(printer.c_str()), "/var/spool");
        std::string doc = create_document(printer.c_str());
        EXPECT_EQ(doc.rfind("/var/spool/", 0), 0u);
        EXPECT_EQ(doc.size(), std::string("/var/spool/XXXXXX").size());
    }
    EXPECT_TRUE(nptest::list_dir("/var/spool/elsewhere").empty());

    ASSERT_EQ(joblist_append("link", "/var/spool/abcdef"), 0);
    EXPECT_EQ(nptest::read_file("/var/spool/quayd-job-list"), "/var/spool/abcdef\n");

    ASSERT_EQ(rmdir("/var/spool/elsewhere"), 0);
    ASSERT_EQ(unlink((kRoot + "link").c_str()), 0);
    ASSERT_EQ(unlink((kRoot + "plain").c_str()), 0);
    ASSERT_EQ(rmdir(kRoot.c_str()), 0);
    EXPECT_STREQ(spool_dir("lp1"), "/var/spool");
    EXPECT_EQ(create_document("lp1").rfind("/var/spool/", 0), 0u);
}

TEST_F(netprintSpool, AppendFirstRemove) {
    std::string doc1 = create_document("lp1");
    std::string doc2 = create_document("lp1");
    EXPECT_EQ(joblist_first("lp1"), nullptr);  // no list yet
    ASSERT_EQ(joblist_append("lp1", doc1.c_str()), 0);
    ASSERT_EQ(joblist_append("lp1", doc2.c_str()), 0);
    EXPECT_EQ(nptest::read_file(kList), doc1 + "\n" + doc2 + "\n");
    ASSERT_NE(joblist_first("lp1"), nullptr);
    EXPECT_EQ(joblist_first("lp1"), doc1);

    ASSERT_EQ(joblist_remove("lp1", doc1.c_str()), 0);
    EXPECT_EQ(nptest::read_file(kList), doc2 + "\n");
    EXPECT_FALSE(nptest::exists(doc1));
    EXPECT_TRUE(nptest::exists(doc2));
    EXPECT_FALSE(nptest::exists(kList + ".$$$"));
    EXPECT_EQ(joblist_first("lp1"), doc2);
    ASSERT_EQ(joblist_remove("lp1", doc2.c_str()), 0);
    EXPECT_EQ(nptest::read_file(kList), "");
    EXPECT_EQ(joblist_first("lp1"), nullptr);
}

TEST_F(netprintSpool, FirstStripsLineEndsAndKeepsAnEmptyLine) {
    spool_dir("lp1");
    const struct {
        const char *list;
        const char *first;
    } cases[] = {
        {"/var/spool/quayd/lp1/abc\r\n/x\n", "/var/spool/quayd/lp1/abc"},
        {"/a\t \x7f\n", "/a\t "},
        {"\r\n/x\n", ""},
        {"/no-line-feed", "/no-line-feed"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(nptest::write_file(kList, c.list));
        const char *first = joblist_first("lp1");
        ASSERT_NE(first, nullptr) << c.list;
        EXPECT_STREQ(first, c.first);
    }
}

TEST_F(netprintSpool, RemoveDropsEveryLineWithThePrefix) {
    spool_dir("lp1");
    ASSERT_TRUE(nptest::write_file(kList, "/q/ab\n/q/abc\n/q/b\n/q/ab\r\n"));
    ASSERT_TRUE(nptest::write_file("/var/spool/quayd/lp1/docABC", "data"));
    ASSERT_EQ(joblist_remove("lp1", "/q/ab"), 0);
    EXPECT_EQ(nptest::read_file(kList), "/q/b\n");
    ASSERT_EQ(joblist_remove("lp1", "/var/spool/quayd/lp1/docABC"), 0);
    EXPECT_FALSE(nptest::exists("/var/spool/quayd/lp1/docABC"));
    EXPECT_EQ(nptest::read_file(kList), "/q/b\n");
}

// A blank line reads as an empty first job; removing that empty path takes
// the blank lines away and leaves every job behind them listed.
TEST_F(netprintSpool, RemovingAnEmptyPathKeepsTheJobs) {
    spool_dir("lp1");
    ASSERT_TRUE(nptest::write_file(kList, "\r\n/q/a\n\n/q/b\n\t\n"));
    ASSERT_STREQ(joblist_first("lp1"), "");
    ASSERT_EQ(joblist_remove("lp1", ""), 0);
    EXPECT_EQ(nptest::read_file(kList), "/q/a\n/q/b\n");
    EXPECT_STREQ(joblist_first("lp1"), "/q/a");
}

// Anyone may write a line into the list; removing it must not make the
// consumer delete a file that is not one of the printer's documents.
TEST_F(netprintSpool, RemoveDeletesOnlyThePrintersDocuments) {
    spool_dir("lp1");
    ASSERT_TRUE(nptest::write_file("/var/spool/victim", "precious\n"));
    ASSERT_TRUE(nptest::write_file("/var/spool/quayd/lp1/sub", ""));
    const char *strangers[] = {
        "/var/spool/victim",                  // outside the printer's directory
        "/var/spool/quayd/lp1/../../victim",  // climbs out of it
        "/var/spool/quayd/lp1/quayd-job-list.lock",
        "/etc/quayd.conf",
    };
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 q\n"));
    for (const char *stranger : strangers) {
        SCOPED_TRACE(stranger);
        ASSERT_TRUE(nptest::write_file(kList, std::string(stranger) + "\n/q/next\n"));
        ASSERT_EQ(joblist_remove("lp1", stranger), 0);
        EXPECT_EQ(nptest::read_file(kList), "/q/next\n") << "the line still goes";
    }
    EXPECT_EQ(nptest::read_file("/var/spool/victim"), "precious\n");
    EXPECT_TRUE(nptest::exists("/var/spool/quayd/lp1/quayd-job-list.lock"));
    EXPECT_EQ(nptest::read_file("/etc/quayd.conf"), "lp1 q\n");
}

TEST_F(netprintSpool, RemoveWithoutAListDeletesNothing) {
    std::string doc = create_document("lp1");
    // A copy left behind by an earlier removal goes; the document stays.
    ASSERT_TRUE(nptest::write_file(kList + ".$$$", doc + "\n"));
    EXPECT_EQ(joblist_remove("lp1", doc.c_str()), -1);
    EXPECT_TRUE(nptest::exists(doc));
    EXPECT_FALSE(nptest::exists(kList));
    EXPECT_FALSE(nptest::exists(kList + ".$$$"));
}

// Someone else plants links where the list, its temporary copy or its lock
// go: none is followed, and the file they point at stays as it was.
TEST_F(netprintSpool, PlantedLinksAreNotFollowed) {
    std::string doc = create_document("lp1");
    const std::string victim = "/var/spool/victim";
    ASSERT_TRUE(nptest::write_file(victim, "precious\n"));
    for (const std::string &planted : {kList, kList + ".$$$", kList + ".lock"}) {
        SCOPED_TRACE(planted);
        ASSERT_TRUE(nptest::write_file(kList, doc + "\n"));
        unlink(planted.c_str());
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        EXPECT_EQ(joblist_append("lp1", "/var/spool/quayd/lp1/other"), planted == kList + ".$$$" ? 0 : -1);
        EXPECT_EQ(joblist_remove("lp1", doc.c_str()), -1);
        EXPECT_TRUE(nptest::exists(doc));
        if (planted != kList + ".$$$") {
            EXPECT_EQ(joblist_first("lp1"), nullptr);
        }
        EXPECT_EQ(nptest::read_file(victim), "precious\n");
        unlink(planted.c_str());
    }
}

// Writers append unique paths while a consumer takes the first job and
// removes it, over and over. Afterwards each appended path is either listed
// exactly once or was removed, never both, never lost.
TEST_F(netprintSpool, ConcurrentAppendsSurviveRemovals) {
    spool_dir("lp1");
    constexpr int kWriters = 6;
    constexpr int kLines = 150;
    int removed_pipe[2];
    ASSERT_EQ(pipe(removed_pipe), 0);
    int done_pipe[2];
    ASSERT_EQ(pipe(done_pipe), 0);

    pid_t consumer = fork();
    ASSERT_GE(consumer, 0);
    if (consumer == 0) {
        close(removed_pipe[0]);
        close(done_pipe[1]);
        FILE *out = fdopen(removed_pipe[1], "w");
        bool writers_done = false;
        int idle = 0;
        while (!writers_done || idle < 3) {
            if (!writers_done) {
                char c;
                fd_set set;
                FD_ZERO(&set);
                FD_SET(done_pipe[0], &set);
                timeval tv = {0, 0};
                if (select(done_pipe[0] + 1, &set, nullptr, nullptr, &tv) > 0 &&
                    read(done_pipe[0], &c, 1) == 0) {
                    writers_done = true;
                }
            }
            const char *first = joblist_first("lp1");
            if (!first || !*first) {
                ++idle;
                continue;
            }
            idle = 0;
            std::string job = first;
            if (joblist_remove("lp1", job.c_str()) == 0) std::fprintf(out, "%s\n", job.c_str());
        }
        std::fclose(out);
        _exit(0);
    }
    close(removed_pipe[1]);
    close(done_pipe[0]);

    pid_t writers[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            for (int i = 0; i < kLines; ++i) {
                char path[64];
                std::snprintf(path, sizeof path, "/var/spool/quayd/lp1/w%d-%04d", w, i);
                if (joblist_append("lp1", path) != 0) _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(done_pipe[1]);

    std::string removed_text;
    char buf[4096];
    ssize_t n;
    while ((n = read(removed_pipe[0], buf, sizeof buf)) > 0) removed_text.append(buf, n);
    close(removed_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(consumer, &status, 0), consumer);

    std::map<std::string, int> seen;
    std::size_t pos = 0;
    int removed_count = 0;
    while ((pos = removed_text.find('\n')) != std::string::npos) {
        ++seen[removed_text.substr(0, pos)];
        removed_text.erase(0, pos + 1);
        ++removed_count;
    }
    for (const std::string &line : nptest::read_lines(kList)) ++seen[line];
    EXPECT_GT(removed_count, 0);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
    for (const auto &entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

}  // namespace
