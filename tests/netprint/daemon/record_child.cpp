// Recording stand-in for the programs quayd starts, installed under their
// names in the tests. Each run appends one line to the file named by
// $NETPRINT_RECORD, written with a single write:
//
//   argv=ARG ARG...<TAB>pid=N<TAB>ppid=N<TAB>signals=default|changed<TAB>fds=FD:KIND:INODE ...
//
// KIND is s (socket), p (pipe), c (character device), f (file) or ? (other).
// "signals=default" means SIGCHLD, SIGTERM and SIGPIPE have their default
// actions and none of them is blocked.
//
// With "-s N" it then writes "status N\n" to descriptor N. As quayd-output
// with $NETPRINT_RECORD_LINGER set, it stays until killed (at most 30 s).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr int kLingerSeconds = 30;

bool default_signals() {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int signo : {SIGCHLD, SIGTERM, SIGPIPE}) {
        struct sigaction sa;
        if (sigaction(signo, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL || sigismember(&blocked, signo)) {
            return false;
        }
    }
    return true;
}

char kind(mode_t mode) {
    if (S_ISSOCK(mode)) return 's';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISCHR(mode)) return 'c';
    if (S_ISREG(mode)) return 'f';
    return '?';
}

std::string open_descriptors() {
    std::string out;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        struct stat st;
        if (fd == dirfd(dir) || fstat(fd, &st) != 0) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(fd) + ':' + kind(st.st_mode) + ':' + std::to_string(st.st_ino);
    }
    closedir(dir);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::string line = "argv=";
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    line += "\tpid=" + std::to_string(getpid()) + "\tppid=" + std::to_string(getppid());
    line += std::string("\tsignals=") + (default_signals() ? "default" : "changed");
    line += "\tfds=" + open_descriptors() + "\n";
    if (const char *record = std::getenv("NETPRINT_RECORD")) {
        int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "-s") == 0) {
        std::string reply = "status " + std::string(argv[2]) + "\n";
        (void)!write(std::atoi(argv[2]), reply.data(), reply.size());
    }
    if (std::strcmp(argv[0], "quayd-output") == 0 && std::getenv("NETPRINT_RECORD_LINGER")) {
        sleep(kLingerSeconds);
    }
    return 0;
}
