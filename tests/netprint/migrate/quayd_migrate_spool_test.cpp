// quayd-migrate-spool run as the package's postinst runs it (root, the
// service's account named), on spools that an earlier version and other
// accounts left: what it takes over and in which order, what it names as
// left out, a run that broke off, and an old root it must not touch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/sandboxPlaces.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kRoot = "/var/spool/quayd";
const std::string kAside = "/var/spool/quayd.migrating";
// Any account other than root stands for the service's.
constexpr const char *kAccount = "daemon";
constexpr uid_t kOtherAccount = 4343;

struct MigrationRun {
    int status = -1;
    std::string err;
};

MigrationRun run_migration() {
    // A copy outside the build tree, which a test's own /var/spool could hide.
    const std::string program = sandboxSharedProgram(QUAYD_MIGRATE_SPOOL_PROGRAM);
    MigrationRun run;
    char pattern[] = "/tmp/migrate-err.XXXXXX";
    int err = mkstemp(pattern);
    if (err < 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err, 2);
        execl(program.c_str(), "quayd-migrate-spool", kAccount, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.err = nptest::read_file(pattern);
    unlink(pattern);
    return run;
}

// A directory or file as the earlier quayd (root) made them: directories
// everyone could write, documents root's alone, lists everyone's.
void old_dir(const std::string &path) {
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
}
void old_file(const std::string &path, const std::string &text, mode_t mode = 0600) {
    ASSERT_TRUE(nptest::write_file(path, text)) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The lines of text that contain part.
std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

// The documents a printer's new list names, read in list order.
std::vector<std::string> listed_documents(const std::string &printer) {
    std::vector<std::string> texts;
    for (const std::string &path : nptest::read_lines(kRoot + "/" + printer + "/quayd-job-list")) {
        texts.push_back(nptest::read_file(path));
    }
    return texts;
}

void expect_owned_by_account(const std::string &path, mode_t mode) {
    const passwd *account = getpwnam(kAccount);
    ASSERT_NE(account, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, account->pw_uid) << path;
    EXPECT_EQ(st.st_gid, account->pw_gid) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

TEST(QuaydMigrateSpool, TakesOverListedPlainDocumentsInListOrderAndNamesTheRest) {
    old_dir(kRoot);
    old_dir(kRoot + "/lp1");
    old_dir(kRoot + "/lp2");
    std::string lp1 = kRoot + "/lp1/";
    old_file(lp1 + "Aaaaa1", "first\n");
    old_file(lp1 + "Bbbbb2", "second\n");
    old_file(lp1 + "Unlist", "never listed\n");
    old_file(lp1 + "quayd-job-list.lock", "", 0666);
    ASSERT_EQ(symlink("/var/spool/standin", (lp1 + "Link01").c_str()), 0);
    ASSERT_EQ(mkfifo((lp1 + "Fifo01").c_str(), 0666), 0);
    old_file("/var/spool/rootfile", "root's own\n");
    ASSERT_EQ(link("/var/spool/rootfile", (lp1 + "Hard01").c_str()), 0);
    old_file(lp1 + "Other1", "another account's\n", 0644);
    ASSERT_EQ(chown((lp1 + "Other1").c_str(), kOtherAccount, kOtherAccount), 0);
    // List order, a document named twice, lines naming no fit document.
    old_file(lp1 + "quayd-job-list",
             lp1 + "Bbbbb2\n" + lp1 + "Aaaaa1\n" + lp1 + "Bbbbb2\n" + kRoot + "/lp2/Ccccc3\n" + "garbage\n" +
                 lp1 + "Link01\n" + lp1 + "Fifo01\n" + lp1 + "Hard01\n" + lp1 + "Other1\n",
             0666);
    old_file(kRoot + "/lp2/Ccccc3", "third\n");
    old_file(kRoot + "/lp2/quayd-job-list", kRoot + "/lp2/Ccccc3\r\n", 0666);
    // A printer directory another account made: nothing in it is taken.
    ASSERT_EQ(mkdir((kRoot + "/lp3").c_str(), 0755), 0);
    old_file(kRoot + "/lp3/Ddddd4", "planted\n");
    old_file(kRoot + "/lp3/quayd-job-list", kRoot + "/lp3/Ddddd4\n");
    ASSERT_EQ(chown((kRoot + "/lp3").c_str(), kOtherAccount, kOtherAccount), 0);

    MigrationRun run = run_migration();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listed_documents("lp1"), (std::vector<std::string>{"second\n", "first\n"})) << run.err;
    EXPECT_EQ(listed_documents("lp2"), std::vector<std::string>{"third\n"});
    EXPECT_EQ(nptest::list_dir(kRoot), (std::vector<std::string>{"lp1", "lp2"}));
    expect_owned_by_account(kRoot, 0700);
    for (const char *printer : {"lp1", "lp2"}) {
        expect_owned_by_account(kRoot + "/" + printer, 0700);
        expect_owned_by_account(kRoot + "/" + printer + "/quayd-job-list", 0600);
        for (const std::string &path : nptest::read_lines(kRoot + "/" + printer + "/quayd-job-list")) {
            expect_owned_by_account(path, 0600);
        }
    }
    EXPECT_FALSE(nptest::exists(kAside)) << run.err;
    struct stat st;
    ASSERT_EQ(stat("/var/spool/rootfile", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "its second name is gone with the old spool";

    std::vector<std::string> named = lines_with(run.err, "left out of the new spool: ");
    ASSERT_EQ(named.size(), 1u) << run.err;
    EXPECT_EQ(
        named[0],
        "quayd-migrate-spool: left out of the new spool: \"lp1/quayd-job-list\" (6 lines name no document "
        "of root's with one name here), \"lp1/Fifo01\" (a FIFO), \"lp1/Hard01\" (a file with 2 names), "
        "\"lp1/Link01\" (a symbolic link), \"lp1/Other1\" (a file of uid 4343), \"lp1/Unlist\" (not "
        "listed), \"lp3\" (a directory of uid 4343)");
}

TEST(QuaydMigrateSpool, ARunThatBrokeOffIsTakenUpAgainAndNothingIsCopiedTwice) {
    // The new spool already serves (a job of its own waits), and the aside
    // directory still holds an old spool whose first job was copied
    // before the break (its document is gone there).
    const passwd *account = getpwnam(kAccount);
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(mkdir(kRoot.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((kRoot + "/lp1").c_str(), 0700), 0);
    old_file(kRoot + "/lp1/Nnnnn1", "new\n");
    old_file(kRoot + "/lp1/quayd-job-list", kRoot + "/lp1/Nnnnn1\n");
    for (const std::string &path :
         {kRoot, kRoot + "/lp1", kRoot + "/lp1/Nnnnn1", kRoot + "/lp1/quayd-job-list"}) {
        ASSERT_EQ(chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
    }
    ASSERT_EQ(mkdir(kAside.c_str(), 0700), 0);
    std::string old = kAside + "/spool.0";
    old_dir(old);
    old_dir(old + "/lp1");
    old_file(old + "/lp1/Ooooo2", "old\n");
    old_file(old + "/lp1/quayd-job-list", kRoot + "/lp1/Ooooo1\n" + kRoot + "/lp1/Ooooo2\n", 0666);

    MigrationRun run = run_migration();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listed_documents("lp1"), (std::vector<std::string>{"new\n", "old\n"})) << run.err;
    EXPECT_FALSE(nptest::exists(kAside));
    // Run once more: nothing left to do, nothing changes.
    std::string list = nptest::read_file(kRoot + "/lp1/quayd-job-list");
    run = run_migration();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nptest::read_file(kRoot + "/lp1/quayd-job-list"), list);
    EXPECT_EQ(lines_with(run.err, "left out").size(), 0u) << run.err;
    EXPECT_FALSE(nptest::exists(kAside));
}

TEST(QuaydMigrateSpool, AJobWithoutRoomForItsCopyIsKeptUntilThereIsRoom) {
    // A spool file system too small for a second copy of the job (each
    // test case runs in a mount namespace of its own); the program is
    // copied out before it hides what lay below /var/spool.
    ASSERT_FALSE(sandboxSharedProgram(QUAYD_MIGRATE_SPOOL_PROGRAM).empty());
    ASSERT_EQ(mount("migrate-small", "/var/spool", "tmpfs", 0, "size=8m,mode=0755"), 0);
    old_dir(kRoot);
    old_dir(kRoot + "/lp1");
    std::string big(5 << 20, 'x');
    old_file(kRoot + "/lp1/Bigggg", big);
    old_file(kRoot + "/lp1/Small1", "small\n");
    old_file(kRoot + "/lp1/quayd-job-list", kRoot + "/lp1/Small1\n" + kRoot + "/lp1/Bigggg\n", 0666);

    MigrationRun run = run_migration();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_with(run.err, "\"lp1/Bigggg\" (no room for its copy)").size(), 1u) << run.err;
    EXPECT_EQ(lines_with(run.err, "kept " + kAside + "/spool.0: 1 waiting job could not be copied").size(),
              1u)
        << run.err;
    EXPECT_EQ(listed_documents("lp1"), std::vector<std::string>{"small\n"});
    EXPECT_EQ(nptest::read_file(kAside + "/spool.0/lp1/Bigggg"), big) << "the only copy is kept";

    ASSERT_EQ(mount(nullptr, "/var/spool", nullptr, MS_REMOUNT, "size=32m,mode=0755"), 0);
    run = run_migration();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listed_documents("lp1"), (std::vector<std::string>{"small\n", big}));
    EXPECT_FALSE(nptest::exists(kAside));
}

TEST(QuaydMigrateSpool, AnOldRootThatIsALinkIsLeftAloneAndSaidSo) {
    std::string standin = "/var/spool/standin";
    ASSERT_EQ(mkdir(standin.c_str(), 0755), 0);
    old_file(standin + "/passwd", "root's own\n", 0644);
    ASSERT_EQ(symlink(standin.c_str(), kRoot.c_str()), 0);
    MigrationRun run = run_migration();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_with(run.err, "/var/spool/quayd: not moved aside: not a directory").size(), 1u)
        << run.err;
    struct stat st;
    for (const std::string &path : {standin, standin + "/passwd"}) {
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, path == standin ? 0755u : 0644u) << path;
    }
    EXPECT_EQ(nptest::list_dir(standin), std::vector<std::string>{"passwd"});
}

}  // namespace
