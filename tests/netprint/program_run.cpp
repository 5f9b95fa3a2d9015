/*
 * Runs a program in a forked child with its standard output and error on two close-on-exec pipes,
 * reads both through poll until each reaches end of file or a wait times out, then reaps the child
 * and records how it exited.
 */
#include "tests/netprint/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/netprint/spool_process.h"

namespace nptest {

ProgramRun run_program(std::vector<std::string> argv) {
    ProgramRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 1 and 2, so only these survive execv; the
        // pipes' own descriptors close at exec.
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&run.out, &run.err};
    int open_pipes = 2;
    // poll returning 0 after kReplyWaitMs ends the loop with a pipe still open, which leads to the
    // kill below.
    while (open_pipes > 0 && poll(fds, 2, kReplyWaitMs) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    if (open_pipes > 0) kill(pid, SIGKILL);  // hung: the test fails on its status
    int status;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace nptest
