// Acknowledged jobs survive a power cut. The spool is a loop-mounted ext4 or
// XFS image; a power cut is a copy of the image's backing file (what the
// loop device received, nothing of what the file system still held in
// memory), mounted on a second loop device as a reboot would mount it,
// journal or log replayed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "tests/common/emulation.h"
#include "tests/netprint/daemon/loop_image.h"
#include "tests/netprint/daemon/quayd_harness.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/test_files.h"

namespace {

const std::string kSpoolRoot = "/var/spool/quayd";
const std::string kImage = "/tmp/spool.img";
const std::string kCutImage = "/tmp/cut.img";
const std::string kCutRoot = "/tmp/cut";
const std::string kListName = "quayd-job-list";

struct FsCase {
    const char *fs;
    // Mount options of the spool. ext4's noauto_da_alloc turns off the
    // flush it adds on its own when a file is replaced by a rename, which
    // XFS never does: the code must not rely on it.
    const char *options;
    // Mount options of the copy: it is a second XFS with the same UUID.
    const char *copy_options;
};

void PrintTo(const FsCase &c, std::ostream *out) { *out << c.fs << " mounted -o \"" << c.options << "\""; }

constexpr FsCase kFileSystems[] = {
    {"ext4", "noauto_da_alloc", ""},
    {"xfs", "", "nouuid"},
};

// A document no other job has: its number spread over every byte.
std::string document(int n, std::size_t size) {
    std::string d(size, '\0');
    unsigned x = 2654435761u * static_cast<unsigned>(n + 1);
    for (char &c : d) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return d;
}

// Set while a list rewrite is watched: called after each rename and before
// each unlink of a document that the code under test makes.
std::function<void(const char *)> g_after_rename, g_before_unlink;

class netprintPowerCut : public ::testing::TestWithParam<FsCase> {
protected:
    void SetUp() override {
        if (suiteInEmulatedNamespace()) GTEST_SKIP() << kEmulatedNamespace;
        std::string why = nptest::loop_support(GetParam().fs);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(nptest::make_image(GetParam().fs, kImage), "");
        ASSERT_EQ(mkdir(kSpoolRoot.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(kCutRoot.c_str(), 0700), 0);
        spool_ = std::make_unique<nptest::LoopMount>(GetParam().fs, kImage, kSpoolRoot, GetParam().options);
        ASSERT_TRUE(spool_->mounted()) << spool_->error();
        // A fresh file system's root is 0755; the spool root is private.
        ASSERT_EQ(chmod(kSpoolRoot.c_str(), 0700), 0);
    }

    void TearDown() override {
        g_after_rename = nullptr;
        g_before_unlink = nullptr;
        if (spool_) {
            EXPECT_EQ(spool_->unmount(), "");
        }
    }

    // Cuts the power now and mounts what a reboot would find at kCutRoot;
    // `check` looks at it there. `commit` first has another writer of the
    // same file system sync a file of its own, as a Print-Job for another
    // printer would at any moment: that writes out the file system's
    // journal, and with it whatever this code has changed but not synced.
    void cut(const std::string &when, const std::function<void()> &check, bool commit = false) {
        SCOPED_TRACE("power cut " + when);
        if (commit) sync_other_file();
        ASSERT_EQ(nptest::copy_image(kImage, kCutImage), 0);
        nptest::LoopMount copy(GetParam().fs, kCutImage, kCutRoot, GetParam().copy_options);
        ASSERT_TRUE(copy.mounted()) << copy.error();
        check();
        EXPECT_EQ(copy.unmount(), "");
        unlink(kCutImage.c_str());
    }

    void sync_other_file() {
        int fd =
            open((kSpoolRoot + "/other-writer").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::string block(4096, 'o');
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        EXPECT_EQ(fdatasync(fd), 0);
        close(fd);
    }

    std::unique_ptr<nptest::LoopMount> spool_;
};

// The job list of lp1 as the copy holds it, each line mapped to the copy.
std::vector<std::string> listed_after_cut() {
    std::vector<std::string> jobs;
    for (const std::string &line : nptest::read_lines(kCutRoot + "/lp1/" + kListName)) {
        EXPECT_EQ(line.compare(0, kSpoolRoot.size() + 5, kSpoolRoot + "/lp1/"), 0) << line;
        jobs.push_back(kCutRoot + line.substr(kSpoolRoot.size()));
    }
    return jobs;
}

TEST_P(netprintPowerCut, EveryAcknowledgedPrintJobIsWholeAfterACutRightAfterItsReply) {
    // The printer's device is a FIFO nobody reads: quayd-output blocks on
    // it with the first job, so every job stays spooled.
    ASSERT_TRUE(nptest::set_up_road("/tmp/bin", "/tmp/unused"));
    ASSERT_EQ(mkfifo("/tmp/printer", 0600), 0);
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /tmp/printer A4 office\n"));
    nptest::QuaydProcess quayd("/tmp/bin", "/tmp");
    ASSERT_TRUE(quayd.wait_listening(22222, 22223)) << quayd.output();

    nptest::Client client(22222);
    std::vector<std::string> acknowledged;
    for (int n = 0; n < 10; ++n) {
        std::string doc = document(n, 100000 + static_cast<std::size_t>(n) * 7919);
        ASSERT_TRUE(
            client.send(nptest::http_post("/printers/lp1", nptest::ipp_request(0x0002, n + 1, "", doc))));
        nptest::HttpReply reply;
        ASSERT_TRUE(client.read_reply(&reply));
        ASSERT_EQ(reply.body.substr(2, 2), std::string("\0\0", 2)) << "successful-ok";
        acknowledged.push_back(doc);
        cut("after the reply to job " + std::to_string(n + 1), [&] {
            std::vector<std::string> jobs = listed_after_cut();
            ASSERT_GE(jobs.size(), acknowledged.size()) << "an acknowledged job's list line is gone";
            for (std::size_t i = 0; i < acknowledged.size(); ++i) {
                EXPECT_TRUE(nptest::read_file(jobs[i]) == acknowledged[i])
                    << "job " << i + 1 << " (" << jobs[i]
                    << ") is not whole: " << nptest::read_file(jobs[i]).size() << " of "
                    << acknowledged[i].size() << " bytes";
            }
        });
        if (HasFatalFailure()) break;
    }
}

TEST_P(netprintPowerCut, ListRewriteKeepsEveryUndeliveredJobAtEveryCut) {
    // Four acknowledged jobs, on disk before the consumer starts.
    constexpr int kJobs = 4;
    std::vector<std::string> paths, docs;
    for (int n = 0; n < kJobs; ++n) {
        const char *path = nullptr;
        int fd = spool_create_file("lp1", &path);
        ASSERT_GE(fd, 0);
        docs.push_back(document(n, 30000));
        ASSERT_EQ(write(fd, docs.back().data(), docs.back().size()),
                  static_cast<ssize_t>(docs.back().size()));
        close(fd);
        paths.push_back(path);
        ASSERT_EQ(joblist_append("lp1", path), 0);
    }
    int root = open(kSpoolRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(syncfs(root), 0);
    close(root);

    // The consumer takes the jobs off in order; a cut at any point of a
    // removal leaves every later job listed and whole. The job being
    // removed may be there or not: it has been delivered.
    for (int n = 0; n < kJobs; ++n) {
        auto later_jobs_kept = [&] {
            std::vector<std::string> jobs = listed_after_cut();
            std::size_t skip =
                !jobs.empty() && jobs[0] == kCutRoot + paths[n].substr(kSpoolRoot.size()) ? 1 : 0;
            ASSERT_EQ(jobs.size() - skip, static_cast<std::size_t>(kJobs - n - 1))
                << "jobs waiting to print are missing from the list";
            for (int later = n + 1; later < kJobs; ++later) {
                const std::string &job = jobs[skip + static_cast<std::size_t>(later - n - 1)];
                EXPECT_EQ(job, kCutRoot + paths[later].substr(kSpoolRoot.size()));
                EXPECT_TRUE(nptest::read_file(job) == docs[later]) << job << " is not whole";
            }
        };
        std::string which = "job " + std::to_string(n + 1);
        int renames = 0, unlinks = 0;
        g_after_rename = [&](const char *) {
            ++renames;
            cut("right after the rename removing " + which, later_jobs_kept, true);
        };
        g_before_unlink = [&](const char *name) {
            // By full path or, relative to the directory, by its name.
            std::string base = paths[n].substr(paths[n].rfind('/') + 1);
            if (name != paths[n] && name != base) return;
            ++unlinks;
            cut("before the document of " + which + " is deleted", later_jobs_kept, true);
        };
        ASSERT_EQ(joblist_remove("lp1", paths[n].c_str()), 0);
        g_after_rename = nullptr;
        g_before_unlink = nullptr;
        EXPECT_EQ(renames, 1);
        EXPECT_EQ(unlinks, 1);
        cut("after " + which + " was removed", later_jobs_kept, true);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, netprintPowerCut, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<FsCase> &info) {
                             return std::string(info.param.fs);
                         });

}  // namespace

// The list rewrite of the module linked here is watched at its rename and at
// the unlink of the document; other callers pass straight through.
extern "C" {

int rename(const char *from, const char *to) {
    using Fn = int (*)(const char *, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    int rc = real(from, to);
    if (rc == 0 && g_after_rename) g_after_rename(to);
    return rc;
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    using Fn = int (*)(int, const char *, int, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
    int rc = real(fromdir, from, todir, to);
    if (rc == 0 && g_after_rename) g_after_rename(to);
    return rc;
}

int unlink(const char *path) {
    using Fn = int (*)(const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "unlink"));
    if (g_before_unlink) g_before_unlink(path);
    return real(path);
}

int unlinkat(int dir, const char *path, int flags) {
    using Fn = int (*)(int, const char *, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "unlinkat"));
    if (g_before_unlink) g_before_unlink(path);
    return real(dir, path, flags);
}
}
