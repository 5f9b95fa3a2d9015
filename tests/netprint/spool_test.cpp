// Spool directories and the job list, including many processes appending
// while another removes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kRoot = "/var/spool/quayd/";
const std::string kList = "/var/spool/quayd/lp1/quayd-job-list";

class netprintSpool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkdir(kRoot.c_str(), 0700), 0); }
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

// The spool is private to its account whatever the umask: nothing is left
// for another account to read, replace or delete.
TEST_F(netprintSpool, FirstUseCreatesAPrivateSpool) {
    mode_t old = umask(0);
    std::string doc = create_document("lp1");
    ASSERT_EQ(joblist_append("lp1", doc.c_str()), 0);
    umask(old);
    ASSERT_EQ(doc.rfind("/var/spool/quayd/lp1/", 0), 0u) << doc;
    EXPECT_EQ(doc.size(), std::string("/var/spool/quayd/lp1/XXXXXX").size());
    EXPECT_EQ(mode_of("/var/spool/quayd/lp1"), 0700u);
    EXPECT_EQ(mode_of(doc), 0600u);
    EXPECT_EQ(mode_of(kList), 0600u);
    EXPECT_EQ(mode_of(kList + ".lock"), 0600u);
    EXPECT_STREQ(spool_dir("lp1"), "/var/spool/quayd/lp1");
    std::string other = create_document("lp1");
    EXPECT_NE(other, doc);
}

TEST_F(netprintSpool, FallsBackToVarSpool) {
    ASSERT_TRUE(nptest::write_file(kRoot + "plain", "x"));
    ASSERT_EQ(mkdir("/var/spool/elsewhere", 0700), 0);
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

// Links where the list or its lock go are not followed, and the file they
// point at stays as it was; one where the temporary copy goes is cleared
// away (nothing else uses the name), not written through.
TEST_F(netprintSpool, PlantedLinksAreNotFollowed) {
    std::string doc = create_document("lp1");
    const std::string victim = "/var/spool/victim";
    ASSERT_TRUE(nptest::write_file(victim, "precious\n"));
    for (const std::string &planted : {kList, kList + ".lock"}) {
        SCOPED_TRACE(planted);
        ASSERT_TRUE(nptest::write_file(kList, doc + "\n"));
        unlink(planted.c_str());
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        EXPECT_EQ(joblist_append("lp1", "/var/spool/quayd/lp1/other"), -1);
        EXPECT_EQ(joblist_remove("lp1", doc.c_str()), -1);
        EXPECT_TRUE(nptest::exists(doc));
        EXPECT_EQ(joblist_first("lp1"), nullptr);
        EXPECT_EQ(nptest::read_file(victim), "precious\n");
        unlink(planted.c_str());
    }
    ASSERT_TRUE(nptest::write_file(kList, doc + "\n"));
    ASSERT_EQ(symlink(victim.c_str(), (kList + ".$$$").c_str()), 0);
    EXPECT_EQ(joblist_remove("lp1", doc.c_str()), 0);
    EXPECT_EQ(nptest::read_file(kList), "");
    EXPECT_FALSE(nptest::exists(doc));
    EXPECT_FALSE(nptest::exists(kList + ".$$$"));
    EXPECT_EQ(nptest::read_file(victim), "precious\n");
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

namespace {

constexpr uid_t kStranger = 4242;  // an account nobody on the machine uses

mode_t mode_and_owner(const std::string &path, uid_t *owner) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    *owner = st.st_uid;
    return st.st_mode & 07777;
}

}  // namespace

// A spool directory another account could write, or that is not ours, is
// not used: nothing is made in it, and nothing is changed to make it fit.
TEST_F(netprintSpool, UnfitDirectoriesAreRefusedAsTheyAre) {
    const std::string printer = kRoot + "lp1";
    const struct {
        const char *what;
        std::string path;  // made 0700 before the case, then changed
        mode_t mode;
        uid_t owner;
        bool remove_root;  // the fallback directory is what is looked at
    } cases[] = {
        {"root writable by others", kRoot, 0777, 0, false},
        {"root writable by group", kRoot, 0770, 0, false},
        {"root of another account", kRoot, 0700, kStranger, false},
        {"printer directory writable by others", printer, 01777, 0, false},
        {"printer directory of another account", printer, 0700, kStranger, false},
        {"fallback writable by others", "/var/spool", 0777, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mkdir(kRoot.c_str(), 0700);
        mkdir(printer.c_str(), 0700);
        if (c.remove_root) {
            ASSERT_EQ(rmdir(printer.c_str()), 0);
            ASSERT_EQ(rmdir(kRoot.c_str()), 0);
        }
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        SpoolDir dir;
        EXPECT_EQ(spool_open("lp1", &dir), -1);
        EXPECT_EQ(spool_dir("lp1"), nullptr);
        const char *path = "unset";
        EXPECT_EQ(spool_create_file("lp1", &path), -1);
        EXPECT_EQ(path, nullptr);
        EXPECT_EQ(joblist_append("lp1", "/var/spool/quayd/lp1/Abc123"), -1);
        uid_t owner = 0;
        EXPECT_EQ(mode_and_owner(c.path, &owner), c.mode);
        EXPECT_EQ(owner, c.owner);
        const std::vector<std::string> only_root = {"quayd"};
        EXPECT_EQ(nptest::list_dir("/var/spool"), c.remove_root ? std::vector<std::string>{} : only_root);
        if (!c.remove_root) {
            EXPECT_LE(nptest::list_dir(kRoot).size(), 1u);
        }
        ASSERT_EQ(chmod(c.path.c_str(), c.path == "/var/spool" ? 0755 : 0700), 0);
        ASSERT_EQ(chown(c.path.c_str(), 0, 0), 0);
        if (!c.remove_root) {
            EXPECT_TRUE(nptest::list_dir(printer).empty());
        }
    }
}

// The list's lock must be a plain file of ours with one link: a hard link to
// somebody's file, a file of another account or a FIFO there is refused,
// never changed and never waited on.
TEST_F(netprintSpool, LockThatIsNotOursIsRefusedUntouched) {
    std::string doc = create_document("lp1");
    const std::string lock = kList + ".lock";
    const std::string victim = "/var/spool/victim";
    const struct {
        const char *what;
        int (*plant)(const std::string &lock, const std::string &victim);
    } cases[] = {
        {"hard link", [](const std::string &l, const std::string &v) { return link(v.c_str(), l.c_str()); }},
        {"file of another account",
         [](const std::string &l, const std::string &) {
             return nptest::write_file(l, "") ? chown(l.c_str(), kStranger, kStranger) : -1;
         }},
        {"FIFO", [](const std::string &l, const std::string &) { return mkfifo(l.c_str(), 0600); }},
        {"directory", [](const std::string &l, const std::string &) { return mkdir(l.c_str(), 0700); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(nptest::write_file(victim, "precious\n"));
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        ASSERT_TRUE(nptest::write_file(kList, doc + "\n"));
        ASSERT_EQ(c.plant(lock, victim), 0);
        struct stat before;
        ASSERT_EQ(lstat(lock.c_str(), &before), 0);
        EXPECT_EQ(joblist_append("lp1", "/var/spool/quayd/lp1/Other1"), -1);
        EXPECT_EQ(joblist_first("lp1"), nullptr);
        EXPECT_EQ(joblist_remove("lp1", doc.c_str()), -1);
        EXPECT_EQ(nptest::read_file(kList), doc + "\n");
        EXPECT_TRUE(nptest::exists(doc));
        struct stat after;
        ASSERT_EQ(lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        uid_t owner = 0;
        EXPECT_EQ(mode_and_owner(victim, &owner), 0644u);
        EXPECT_EQ(nptest::read_file(victim), "precious\n");
        if (unlink(lock.c_str()) != 0) rmdir(lock.c_str());
        unlink(victim.c_str());
    }
}

// Another process of the account holding the lock for ever makes list
// operations fail after a bounded wait instead of hanging them.
TEST_F(netprintSpool, HeldLockFailsInsteadOfWaitingForEver) {
    std::string doc = create_document("lp1");
    ASSERT_EQ(joblist_append("lp1", doc.c_str()), 0);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open((kList + ".lock").c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        close(held[0]);
        (void)!write(held[1], "x", 1);
        pause();
        _exit(0);
    }
    close(held[1]);
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(joblist_append("lp1", "/var/spool/quayd/lp1/Other1"), -1);
    EXPECT_EQ(joblist_first("lp1"), nullptr);
    EXPECT_EQ(joblist_remove("lp1", doc.c_str()), -1);
    EXPECT_EQ(nptest::read_file(kList), doc + "\n");
    EXPECT_TRUE(nptest::exists(doc));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(held[0]);
    EXPECT_EQ(joblist_first("lp1"), doc);
}

// What is left at the temporary copy's name does not stall removals: an old
// copy or an empty directory is cleared away; a directory with something
// in it fails the removal and changes nothing.
TEST_F(netprintSpool, LeftoversAtTheTemporaryNameDoNotStallRemovals) {
    const std::string temp = kList + ".$$$";
    std::string doc = create_document("lp1");
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    ASSERT_TRUE(nptest::write_file(temp + "/x", ""));
    ASSERT_EQ(joblist_append("lp1", doc.c_str()), 0);
    EXPECT_EQ(joblist_remove("lp1", doc.c_str()), -1);
    EXPECT_EQ(nptest::read_file(kList), doc + "\n");
    EXPECT_TRUE(nptest::exists(doc));
    ASSERT_EQ(unlink((temp + "/x").c_str()), 0);
    EXPECT_EQ(joblist_remove("lp1", doc.c_str()), 0);
    EXPECT_EQ(nptest::read_file(kList), "");
    EXPECT_FALSE(nptest::exists(doc));
    EXPECT_FALSE(nptest::exists(temp));

    std::string next = create_document("lp1");
    ASSERT_EQ(joblist_append("lp1", next.c_str()), 0);
    ASSERT_TRUE(nptest::write_file(temp, "/stale/copy\n"));
    EXPECT_EQ(joblist_remove("lp1", next.c_str()), 0);
    EXPECT_EQ(nptest::read_file(kList), "");
}

// A line cut short (a power cut during an append) is ended before the next
// line is appended, so the new job is listed on its own line.
TEST_F(netprintSpool, AppendEndsALineCutShort) {
    spool_dir("lp1");
    ASSERT_TRUE(nptest::write_file(kList, "/var/spool/quayd/lp1/Ab"));
    ASSERT_EQ(joblist_append("lp1", "/var/spool/quayd/lp1/Cde456"), 0);
    EXPECT_EQ(nptest::read_file(kList), "/var/spool/quayd/lp1/Ab\n/var/spool/quayd/lp1/Cde456\n");
}

// Only a document of the printer's directory that is a regular file of ours
// with one link is opened for delivery and deleted on removal; for anything
// else its line alone goes, and what it names stays.
TEST_F(netprintSpool, OnlyRealDocumentsAreOpenedOrDeleted) {
    const std::string dir = kRoot + "lp1/";
    std::string doc = create_document("lp1");
    ASSERT_TRUE(nptest::write_file(doc, "job"));
    ASSERT_TRUE(nptest::write_file("/var/spool/victim", "precious\n"));
    ASSERT_TRUE(nptest::write_file(dir + "Other1", "other"));
    ASSERT_EQ(chown((dir + "Other1").c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(link("/var/spool/victim", (dir + "Linked").c_str()), 0);
    ASSERT_EQ(symlink("/var/spool/victim", (dir + "Symlnk").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "Fifo00").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "Subdir").c_str(), 0700), 0);
    const struct {
        std::string path;
        int opened;
    } cases[] = {
        {doc, 1},
        {dir + "Other1", 0},        // another account's file
        {dir + "Linked", 0},        // a second link to somebody's file
        {dir + "Symlnk", 0},        // a symbolic link
        {dir + "Fifo00", 0},        // a FIFO: must not hang the open
        {dir + "Subdir", 0},        // a directory
        {dir + "Gone00", 0},        // nothing there
        {"/var/spool/victim", 0},   // outside the printer's directory
        {dir + "../../victim", 0},  // climbing out of it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        netprint::Fd fd;
        EXPECT_EQ(spool_open_document("lp1", c.path.c_str(), &fd), c.opened);
        EXPECT_EQ(fd.get() >= 0, c.opened == 1);
        if (c.opened == 1) {
            char buf[8] = {};
            EXPECT_EQ(read(fd.get(), buf, sizeof buf), 3);
            continue;
        }
        ASSERT_TRUE(nptest::write_file(kList, c.path + "\n/q/next\n"));
        ASSERT_EQ(joblist_remove("lp1", c.path.c_str()), 0);
        EXPECT_EQ(nptest::read_file(kList), "/q/next\n");
    }
    EXPECT_EQ(nptest::read_file("/var/spool/victim"), "precious\n");
    for (const char *name : {"Other1", "Linked", "Symlnk", "Fifo00", "Subdir"}) {
        struct stat st;
        EXPECT_EQ(lstat((dir + name).c_str(), &st), 0) << name;
    }
}
