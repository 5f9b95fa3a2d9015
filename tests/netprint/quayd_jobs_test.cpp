// quayd-jobs run as an administrator runs it, against a spool that the real
// quayd-spool filled: the listing, cancelling, refusals, the list lock shared
// with appending quayd-spool processes, and the account it acts as.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netprint/jobs/waiting_jobs.h"
#include "tests/common/sandboxPlaces.h"
#include "tests/netprint/ipp_bytes.h"
#include "tests/netprint/program_run.h"
#include "tests/netprint/spool_process.h"
#include "tests/netprint/test_files.h"

namespace {

using nptest::http_post;
using nptest::HttpReply;
using nptest::ipp_request;
using nptest::SpoolProcess;

const std::string kRoot = "/var/spool/quayd";
const std::string kUsage =
    "Usage: quayd-jobs [PRINTER]\n"
    "       quayd-jobs --cancel PRINTER DOCUMENT\n"
    "       quayd-jobs --cancel-all PRINTER\n"
    "       quayd-jobs --help\n";
// Accounts that exist nowhere but in the file system's answers.
constexpr uid_t kSpoolAccount = 4242;
constexpr uid_t kOtherAccount = 4343;

std::string list_of(const std::string &printer) { return kRoot + "/" + printer + "/quayd-job-list"; }

using JobsRun = nptest::ProgramRun;

// Runs quayd-jobs with `args` to its end; as `account` (through setpriv,
// with no supplementary groups, and a copy that account can reach) when it
// is not 0.
JobsRun run_jobs(const std::vector<std::string> &args, uid_t account = 0) {
    std::vector<std::string> argv;
    if (account != 0) {
        std::string id = std::to_string(account);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                sandboxSharedProgram(QUAYD_JOBS_PROGRAM)};
    } else {
        argv.emplace_back(QUAYD_JOBS_PROGRAM);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return nptest::run_program(argv);
}

// One listed job: the columns of a line after the header.
struct Listed {
    std::string printer, document, bytes, age, note;
};

// The jobs of a listing; fails the test when the header or a line is not
// what a reader of the columns expects.
std::vector<Listed> parse_listing(const std::string &out) {
    std::vector<Listed> jobs;
    std::istringstream lines(out);
    std::string line;
    // The printers' table first, up to an empty line.
    while (std::getline(lines, line) && !line.empty()) {
    }
    EXPECT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, std::regex("PRINTER +DOCUMENT +BYTES +AGE +NOTE"))) << line;
    // Columns are aligned: the age starts where the header's does.
    std::size_t age_column = line.find("AGE");
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Listed j;
        std::string extra;
        EXPECT_TRUE(fields >> j.printer >> j.document >> j.bytes >> j.age) << line;
        fields >> j.note;
        EXPECT_FALSE(fields >> extra) << line;
        EXPECT_EQ(line.rfind(j.age), age_column) << line;
        jobs.push_back(j);
    }
    return jobs;
}

// The printers' table of a listing: printer -> "DELIVERY WAITING".
std::map<std::string, std::string> parse_printers(const std::string &out) {
    std::map<std::string, std::string> printers;
    std::istringstream lines(out);
    std::string line;
    EXPECT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, std::regex("PRINTER +DELIVERY +WAITING"))) << line;
    std::smatch m;
    while (std::getline(lines, line) && !line.empty()) {
        EXPECT_TRUE(std::regex_match(line, m, std::regex("([^ ]+) +(.*[^ ]) +([0-9]+)"))) << line;
        if (m.size() == 4) printers[m[1]] = m[2].str() + " " + m[3].str();
    }
    return printers;
}

std::string document_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Stores `document` for `printer` through quayd-spool; the stored path, or
// an empty string when the job was not acknowledged.
std::string store(const std::string &printer, const std::string &document) {
    SpoolProcess p;
    if (!p.send(http_post("/printers/" + printer, ipp_request(0x0002, 9, "", document)))) return "";
    HttpReply r;
    if (!p.read_reply(&r) || r.body.size() < 4 || r.body[2] != 0 || r.body[3] != 0) return "";
    p.finish();
    std::vector<std::string> lines = nptest::read_lines(list_of(printer));
    return lines.empty() ? "" : lines.back();
}

// The spool root and every path below it, without following links.
void walk(const std::string &path, std::vector<std::string> *paths) {
    paths->push_back(path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const std::string &name : nptest::list_dir(path)) walk(path + "/" + name, paths);
}

std::vector<std::string> spool_paths() {
    std::vector<std::string> paths;
    walk(kRoot, &paths);
    return paths;
}

// What a spool holds: path -> owner, mode and contents.
struct Entry {
    uid_t uid;
    mode_t mode;
    std::string contents;
    bool operator==(const Entry &o) const { return uid == o.uid && mode == o.mode && contents == o.contents; }
};

std::map<std::string, Entry> spool_tree() {
    std::map<std::string, Entry> tree;
    for (const std::string &path : spool_paths()) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        tree[path] = {st.st_uid, st.st_mode, S_ISREG(st.st_mode) ? nptest::read_file(path) : ""};
    }
    return tree;
}

// Hands the whole spool to `uid`, as the package does for its account.
void give_spool_to(uid_t uid) {
    for (const std::string &path : spool_paths()) ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

class netprintQuaydJobs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kRoot.c_str(), 0700), 0);
        ASSERT_TRUE(nptest::write_file("/etc/quayd.conf",
                                       "lp1 /dev/usb/lp0 A4 office\n"
                                       "lp2 /dev/usb/lp1 A4 lab\n"
                                       "idle /dev/usb/lp2 A4 nothing waits here\n"
                                       "lp1 /dev/usb/lp9 A4 a later line of the same name\n"));
    }
};

TEST(netprintQuaydJobsAge, ReadableAndStable) {
    const struct {
        long long seconds;
        const char *text;
    } cases[] = {
        {-5, "0s"},
        {0, "0s"},
        {59, "59s"},
        {60, "1m00s"},
        {192, "3m12s"},
        {3599, "59m59s"},
        {3600, "1h00m00s"},
        {7507, "2h05m07s"},
        {86399, "23h59m59s"},
        {86400, "1d00h00m00s"},
        {356707, "4d03h05m07s"},
        {8640000, "100d00h00m00s"},
    };
    for (const auto &c : cases) EXPECT_EQ(jobs_format_age(c.seconds), c.text) << c.seconds;
}

TEST_F(netprintQuaydJobs, ListsEveryPrinterInOrderOrOne) {
    std::string a = store("lp1", std::string(1000, 'a'));
    std::string b = store("lp2", "");
    std::string c = store("lp1", std::string(70000, 'c'));
    std::string old = store("lp2", "stored three days ago");
    std::string gone = store("lp2", "deleted behind the list's back");
    for (const std::string &p : {a, b, c, old, gone}) ASSERT_FALSE(p.empty());
    const time_t three_days_ago = time(nullptr) - time_t{3} * 86400;
    struct timespec then[2] = {{three_days_ago, 0}, {three_days_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), then, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(unlink(gone.c_str()), 0);

    JobsRun all = run_jobs({});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    std::vector<Listed> jobs = parse_listing(all.out);
    // Printers in the configuration's order, each once; jobs in list order.
    ASSERT_EQ(jobs.size(), 5u) << all.out;
    const struct {
        const char *printer;
        std::string document, bytes, age;
    } want[] = {
        {"lp1", document_name(a), "1000", "[0-9]+s"}, {"lp1", document_name(c), "70000", "[0-9]+s"},
        {"lp2", document_name(b), "0", "[0-9]+s"},    {"lp2", document_name(old), "21", "3d00h00m0[0-9]s"},
        {"lp2", document_name(gone), "-", "-"},
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i].printer, want[i].printer);
        EXPECT_EQ(jobs[i].document, want[i].document);
        EXPECT_EQ(jobs[i].bytes, want[i].bytes);
        EXPECT_TRUE(std::regex_match(jobs[i].age, std::regex(want[i].age))) << jobs[i].age;
    }

    JobsRun one = run_jobs({"lp1"});
    EXPECT_EQ(one.status, 0);
    std::vector<Listed> lp1 = parse_listing(one.out);
    ASSERT_EQ(lp1.size(), 2u);
    EXPECT_EQ(lp1[0].document, document_name(a));
    EXPECT_EQ(lp1[1].document, document_name(c));

    // A printer that never had a job has nothing made for it by a look.
    JobsRun none = run_jobs({"--", "idle"});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(parse_listing(none.out).empty());
    EXPECT_FALSE(nptest::exists(kRoot + "/idle"));
}

TEST_F(netprintQuaydJobs, CancelRemovesThatJobOnly) {
    std::vector<std::string> lp1;
    for (const char *d : {"first", "second", "third"}) lp1.push_back(store("lp1", d));
    std::string other = store("lp2", "other printer");
    JobsRun r = run_jobs({"--cancel", "lp1", document_name(lp1[1])});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(nptest::read_lines(list_of("lp1")), (std::vector<std::string>{lp1[0], lp1[2]}));
    EXPECT_FALSE(nptest::exists(lp1[1]));
    EXPECT_EQ(nptest::read_file(lp1[0]), "first");
    EXPECT_EQ(nptest::read_file(lp1[2]), "third");
    EXPECT_EQ(nptest::read_lines(list_of("lp2")), std::vector<std::string>{other});
    EXPECT_EQ(nptest::read_file(other), "other printer");
    std::vector<Listed> left = parse_listing(run_jobs({"lp1"}).out);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].document, document_name(lp1[2]));
}

// Jobs nobody else shows: those of a printer removed from the configuration,
// and documents that no list names (a quayd-spool killed mid-upload).
TEST_F(netprintQuaydJobs, RemovedPrintersJobsAndUnlistedDocumentsAreListedAndCancellable) {
    std::string kept = store("lp1", "lp1's job");
    std::string left_behind = store("lp2", "lp2's job");
    ASSERT_TRUE(nptest::write_file("/etc/quayd.conf", "lp1 /dev/usb/lp0 A4 office\n"));
    // Cut off an hour ago, and one a quayd-spool is still writing (its flock
    // held).
    const std::string partial = kRoot + "/lp1/Partl1";
    const std::string storing = kRoot + "/lp1/Store1";
    ASSERT_TRUE(nptest::write_file(partial, "half a"));
    ASSERT_TRUE(nptest::write_file(storing, "still comi"));
    ASSERT_EQ(chmod(partial.c_str(), 0600), 0);
    ASSERT_EQ(chmod(storing.c_str(), 0600), 0);
    struct timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, partial.c_str(), hour_ago, 0), 0);
    int writer = open(storing.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    JobsRun all = run_jobs({});
    EXPECT_EQ(all.status, 0) << all.err;
    std::vector<Listed> listed = parse_listing(all.out);
    ASSERT_EQ(listed.size(), 4u) << all.out;
    const struct {
        std::string printer, document, bytes, note;
    } expected[] = {
        {"lp1", document_name(kept), "9", ""},
        {"lp1", "Partl1", "6", "unlisted"},
        {"lp1", "Store1", "10", "unlisted,storing"},
        {"lp2", document_name(left_behind), "9", "unconfigured"},
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].printer, expected[i].printer) << i;
        EXPECT_EQ(listed[i].document, expected[i].document) << i;
        EXPECT_EQ(listed[i].bytes, expected[i].bytes) << i;
        EXPECT_EQ(listed[i].note, expected[i].note) << i;
    }
    // Nothing delivers them: no quayd-output runs.
    EXPECT_EQ(parse_printers(all.out),
              (std::map<std::string, std::string>{{"lp1", "stopped 1"}, {"lp2", "stopped 1"}}));
    EXPECT_EQ(parse_listing(run_jobs({"lp2"}).out).size(), 1u);

    // The removed printer's job is cancelled like any other.
    JobsRun r = run_jobs({"--cancel", "lp2", document_name(left_behind)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(nptest::exists(left_behind));
    EXPECT_TRUE(nptest::read_lines(list_of("lp2")).empty());
    // A document being written is not taken from under its writer.
    r = run_jobs({"--cancel", "lp1", "Store1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quayd-jobs: lp1: Store1: it is being stored\n");
    EXPECT_TRUE(nptest::exists(storing));

    r = run_jobs({"--cancel-all", "lp1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "lp1: 2 cancelled\n");
    EXPECT_EQ(r.err, "quayd-jobs: lp1: Store1: it is being stored\n");
    EXPECT_FALSE(nptest::exists(kept));
    EXPECT_FALSE(nptest::exists(partial));
    EXPECT_TRUE(nptest::read_lines(list_of("lp1")).empty());
    close(writer);
}

TEST_F(netprintQuaydJobs, RefusalsChangeNothing) {
    std::string mine = store("lp1", "lp1's job");
    std::string theirs = store("lp2", "lp2's job");
    const std::map<std::string, Entry> before = spool_tree();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // a regular expression; kUsage for the usage text
    } cases[] = {
        {{"nosuch"},
         1,
         "quayd-jobs: nosuch: no such printer in /etc/quayd.conf, nor a directory of it in .*\n"},
        {{"LP1"}, 1, "quayd-jobs: LP1: no such printer in /etc/quayd.conf, nor a directory of it in .*\n"},
        {{"--cancel-all", "nosuch"}, 1, "quayd-jobs: nosuch: no such printer.*\n"},
        {{"--cancel-all"}, 2, kUsage},
        {{"--cancel-all", "lp1", "lp2"}, 2, kUsage},
        {{"--cancel", "--cancel-all", "lp1"}, 2, kUsage},
        {{"--cancel", "nosuch", document_name(mine)}, 1, "quayd-jobs: nosuch: no such printer.*\n"},
        {{"--cancel", "lp1", "zzzzzz"}, 1, "quayd-jobs: lp1: no waiting job zzzzzz\n"},
        // Another printer's job, by its name and by a path to it.
        {{"--cancel", "lp1", document_name(theirs)}, 1, "quayd-jobs: lp1: no waiting job .*\n"},
        {{"--cancel", "lp1", "../lp2/" + document_name(theirs)}, 1, "quayd-jobs: lp1: no waiting job .*\n"},
        {{"--cancel", "lp1", theirs}, 1, "quayd-jobs: lp1: no waiting job .*\n"},
        {{"--cancel", "lp1", ""}, 1, "quayd-jobs: lp1: no waiting job \n"},
        {{"--cancel"}, 2, kUsage},
        {{"--cancel", "lp1"}, 2, kUsage},
        {{"--cancel", "lp1", document_name(mine), "more"}, 2, kUsage},
        {{"--cancel", "--cancel", "lp1", document_name(mine)}, 2, kUsage},
        {{"lp1", "lp2"}, 2, kUsage},
        {{"-x"}, 2, kUsage},
        {{"--help", "lp1"}, 2, kUsage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        JobsRun r = run_jobs(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.err == kUsage) {
            EXPECT_EQ(r.err, kUsage);
        } else {
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        }
    }
    EXPECT_TRUE(spool_tree() == before);

    JobsRun help = run_jobs({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kUsage);

    ASSERT_EQ(unlink("/etc/quayd.conf"), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"lp1"}, {"--cancel", "lp1", document_name(mine)}}) {
        JobsRun r = run_jobs(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "quayd-jobs: /etc/quayd.conf: cannot read the printers: No such file or directory\n");
    }
    EXPECT_TRUE(spool_tree() == before);
}

// quayd-spool processes append while quayd-jobs lists and cancels: every
// acknowledged job is either still listed, whole, or was cancelled, and no
// cancel takes more than its own job.
TEST_F(netprintQuaydJobs, ListsAndCancelsWhileSpoolAppends) {
    constexpr int kClients = 4;
    constexpr int kJobsEach = 40;
    auto content = [](int client, int job) {
        return "client " + std::to_string(client) + " job " + std::to_string(job) + std::string(500, '.');
    };
    std::atomic<int> writing{kClients};
    std::atomic<int> refused{0};
    std::atomic<int> cancels{0};
    std::atomic<bool> stop{false};
    struct Clients {
        std::vector<std::thread> threads;
        std::atomic<bool> *stop;
        ~Clients() {
            *stop = true;
            for (std::thread &t : threads) t.join();
        }
    } clients{{}, &stop};
    for (int c = 0; c < kClients; ++c) {
        clients.threads.emplace_back([&, c] {
            for (int j = 0; j < kJobsEach && !stop; ++j) {
                // The second half is sent only once a cancel has rewritten
                // the list, so appends meet rewrites.
                while (j == kJobsEach / 2 && cancels == 0 && !stop) std::this_thread::yield();
                SpoolProcess p;
                HttpReply r;
                if (!p.send(http_post("/printers/lp1", ipp_request(0x0002, 7, "", content(c, j)))) ||
                    !p.read_reply(&r) || r.body.size() < 4 || r.body[2] != 0 || r.body[3] != 0) {
                    ++refused;
                }
            }
            --writing;
        });
    }
    std::map<std::string, std::string> cancelled;  // document name -> its contents
    std::set<std::string> seen;
    for (bool last = false; !last;) {
        last = writing == 0;
        JobsRun listing = run_jobs({"lp1"});
        ASSERT_EQ(listing.status, 0) << listing.err;
        for (const Listed &j : parse_listing(listing.out)) {
            ASSERT_NE(j.bytes, "-") << "a listed job without its document: " << j.document;
            // Every other job is cancelled when it is first seen.
            if (!seen.insert(j.document).second || seen.size() % 2 == 0) continue;
            std::string contents = nptest::read_file(kRoot + "/lp1/" + j.document);
            JobsRun cancel = run_jobs({"--cancel", "lp1", j.document});
            ASSERT_EQ(cancel.status, 0) << cancel.err;
            cancelled[j.document] = contents;
            ++cancels;
        }
    }
    EXPECT_EQ(refused, 0);

    std::set<std::string> expected;
    for (int c = 0; c < kClients; ++c) {
        for (int j = 0; j < kJobsEach; ++j) expected.insert(content(c, j));
    }
    std::multiset<std::string> found;
    for (const auto &[name, contents] : cancelled) {
        EXPECT_FALSE(nptest::exists(kRoot + "/lp1/" + name));
        found.insert(contents);
    }
    for (const std::string &path : nptest::read_lines(list_of("lp1"))) found.insert(nptest::read_file(path));
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(std::set<std::string>(found.begin(), found.end()) == expected);
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(cancelled.size(), (seen.size() + 1) / 2);
}

// JobsRun as root against a spool of the service's account, quayd-jobs acts as
// that account: what it rewrites belongs to that account, nothing to root.
TEST_F(netprintQuaydJobs, RootActsAsTheSpoolOwner) {
    std::vector<std::string> jobs;
    for (const char *d : {"one", "two", "three"}) jobs.push_back(store("lp1", d));
    give_spool_to(kSpoolAccount);
    struct stat before;
    ASSERT_EQ(stat(list_of("lp1").c_str(), &before), 0);

    JobsRun listing = run_jobs({});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(parse_listing(listing.out).size(), 3u);
    JobsRun cancel = run_jobs({"--cancel", "lp1", document_name(jobs[0])});
    EXPECT_EQ(cancel.status, 0) << cancel.err;

    EXPECT_EQ(nptest::read_lines(list_of("lp1")), (std::vector<std::string>{jobs[1], jobs[2]}));
    EXPECT_FALSE(nptest::exists(jobs[0]));
    struct stat after;
    ASSERT_EQ(stat(list_of("lp1").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the list is rewritten into a new file";
    for (const auto &[path, entry] : spool_tree()) EXPECT_EQ(entry.uid, kSpoolAccount) << path;
}

// A spool moved by an administrator's link at the spool root is acted on
// as quayd uses it: followed only through places that root and the owner
// alone can change, and acted on as the owner.
TEST_F(netprintQuaydJobs, FollowsTheAdministratorsSpoolLinkOnlyThroughTrustedPlaces) {
    const std::string moved = "/var/log/moved";  // the sandbox's own, like /var/spool
    ASSERT_EQ(rmdir(kRoot.c_str()), 0);
    ASSERT_EQ(mkdir(moved.c_str(), 0700), 0);
    ASSERT_EQ(symlink(moved.c_str(), kRoot.c_str()), 0);
    std::vector<std::string> jobs;
    for (const char *d : {"one", "two"}) jobs.push_back(store("lp1", d));
    ASSERT_EQ(jobs[0].rfind(kRoot + "/lp1/", 0), 0u) << jobs[0];
    for (const std::string &path : {moved, moved + "/lp1"}) {
        ASSERT_EQ(lchown(path.c_str(), kSpoolAccount, kSpoolAccount), 0);
        for (const std::string &name : nptest::list_dir(path)) {
            ASSERT_EQ(lchown((path + "/" + name).c_str(), kSpoolAccount, kSpoolAccount), 0);
        }
    }

    JobsRun listing = run_jobs({"lp1"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(parse_listing(listing.out).size(), 2u);
    JobsRun cancel = run_jobs({"--cancel", "lp1", document_name(jobs[0])});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_EQ(nptest::read_lines(list_of("lp1")), std::vector<std::string>{jobs[1]});
    struct stat st;
    ASSERT_EQ(stat(list_of("lp1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kSpoolAccount);

    // A directory on the way that others can write: refused, nothing changed.
    ASSERT_EQ(chmod("/var/log", 0777), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"lp1"}, {"--cancel", "lp1", document_name(jobs[1])}}) {
        JobsRun refused = run_jobs(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  "quayd-jobs: /var/spool/quayd: a symbolic link that is not followed: /var/log: writable by "
                  "group or others\n");
    }
    EXPECT_EQ(nptest::read_lines(list_of("lp1")), std::vector<std::string>{jobs[1]});
}

// Any account but root and the spool's owner is refused, and nothing in the
// spool changes; the owner itself may list and cancel.
TEST_F(netprintQuaydJobs, OnlyRootAndTheOwnerMayAct) {
    std::vector<std::string> jobs;
    for (const char *d : {"one", "two"}) jobs.push_back(store("lp1", d));
    const struct {
        const char *what;
        uid_t owner;  // of the whole spool
        uid_t caller;
        bool allowed;
    } cases[] = {
        {"another account, spool of root", 0, kOtherAccount, false},
        {"another account, spool of the service", kSpoolAccount, kOtherAccount, false},
        {"the service's own account", kSpoolAccount, kSpoolAccount, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        give_spool_to(c.owner);
        const std::map<std::string, Entry> before = spool_tree();
        JobsRun listing = run_jobs({"lp1"}, c.caller);
        JobsRun cancel = run_jobs({"--cancel", "lp1", document_name(jobs[0])}, c.caller);
        if (c.allowed) {
            EXPECT_EQ(listing.status, 0) << listing.err;
            EXPECT_EQ(parse_listing(listing.out).size(), 2u);
            EXPECT_EQ(cancel.status, 0) << cancel.err;
            EXPECT_EQ(nptest::read_lines(list_of("lp1")), std::vector<std::string>{jobs[1]});
            EXPECT_FALSE(nptest::exists(jobs[0]));
            continue;
        }
        for (const JobsRun &r : {listing, cancel}) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "quayd-jobs: /var/spool/quayd: Permission denied: the spool belongs to uid " +
                                 std::to_string(c.owner) + "; run quayd-jobs as that account or as root\n");
        }
        EXPECT_TRUE(spool_tree() == before);
    }
}

}  // namespace
