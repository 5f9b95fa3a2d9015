// Removing a tree through descriptors: a chain of directories deeper than
// any path, links to a stand-in that must stay as it is, FIFOs, a mount
// point inside (left, with what is mounted there), and all of it with room
// for only a few held directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "netprint/migrate/tree_removal.h"
#include "tests/netprint/test_files.h"

namespace {

struct Tree {
    Tree() {
        char pattern[] = "/tmp/tree-removal.XXXXXX";
        path = mkdtemp(pattern);
        standin = path + "/standin";
        top = path + "/top";
        mkdir(standin.c_str(), 0755);
        mkdir(top.c_str(), 0700);
        nptest::write_file(standin + "/passwd", "root's own\n");
        chmod((standin + "/passwd").c_str(), 0644);
    }
    ~Tree() {
        std::string command = "rm -rf " + path;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path, standin, top;
};

// A chain of `depth` directories below dir, each holding a link to the
// stand-in and a FIFO, and ending in a link to the stand-in's file.
void deep_chain(int dir, int depth, const std::string &standin) {
    int fd = dup(dir);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "ab", 0755), 0) << i;
        ASSERT_EQ(symlinkat(standin.c_str(), fd, "link"), 0);
        ASSERT_EQ(mkfifoat(fd, "fifo", 0600), 0);
        int next = openat(fd, "ab", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ASSERT_EQ(symlinkat((standin + "/passwd").c_str(), fd, "passwd"), 0);
    close(fd);
}

void expect_standin_kept(const Tree &tree) {
    struct stat st;
    ASSERT_EQ(lstat(tree.standin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((tree.standin + "/passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(nptest::read_file(tree.standin + "/passwd"), "root's own\n");
}

// tree_remove_below in a child with at most `files` descriptors; its result.
int remove_in_child(const std::string &top, rlim_t files) {
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl = {files, files};
        if (files != 0 && setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
        int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
        RemovalResult result;
        _exit(fd >= 0 && tree_remove_below(fd, &result) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TreeRemoval, RemovesAChainDeeperThanAnyPathWithoutFollowingLinks) {
    // Enough descriptors to hold the whole default depth, and only a handful.
    for (rlim_t files : {rlim_t{0}, rlim_t{12}}) {
        Tree tree;
        int top = open(tree.top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(top, 0);
        deep_chain(top, 2500, tree.standin);  // "ab/" 2500 times: 7500 characters
        ASSERT_EQ(symlinkat(tree.standin.c_str(), top, "root-link"), 0);
        close(top);
        EXPECT_EQ(remove_in_child(tree.top, files), 0) << files << " descriptors";
        EXPECT_EQ(nptest::list_dir(tree.top), std::vector<std::string>{}) << files << " descriptors";
        expect_standin_kept(tree);
    }
}

TEST(TreeRemoval, LeavesAMountPointAndWhatIsMountedThere) {
    Tree tree;
    std::string mounted = tree.top + "/printer/mounted";
    ASSERT_EQ(mkdir((tree.top + "/printer").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(mount("tree-removal", mounted.c_str(), "tmpfs", 0, "mode=0755"), 0);
    ASSERT_TRUE(nptest::write_file(mounted + "/kept", "another file system's\n"));
    ASSERT_TRUE(nptest::write_file(tree.top + "/printer/gone", "x"));
    int top = open(tree.top.c_str(), O_RDONLY | O_DIRECTORY);
    RemovalResult result;
    EXPECT_EQ(tree_remove_below(top, &result), -1);
    close(top);
    EXPECT_EQ(result.first_left, "mounted");
    EXPECT_STREQ(result.why, "on another file system");
    EXPECT_EQ(nptest::read_file(mounted + "/kept"), "another file system's\n");
    EXPECT_FALSE(nptest::exists(tree.top + "/printer/gone"));
    umount2(mounted.c_str(), MNT_DETACH);
}

}  // namespace
