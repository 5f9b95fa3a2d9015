// Caught signals of the network programs and their saved previous actions.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Caught-signal lists, each ending with -1. quayd-spool catches SIGPIPE too
// so that a client that goes away makes a reply write fail (and the process
// end with its usual status) instead of killing the process.
inline constexpr int kSpoolSignals[] = {SIGCHLD, SIGPIPE, -1};
inline constexpr int kDaemonSignals[] = {SIGCHLD, SIGTERM, SIGPIPE, -1};

// Set by handle_signal on SIGTERM; the daemon's accept loop tests it.
extern volatile sig_atomic_t stop_flag;

// When set, handle_signal passes it every child it collects: quayd counts
// its running connection handlers with it. It runs in the signal handler,
// so whatever it changes the main flow may touch only while SIGCHLD is
// blocked.
extern void (*child_collected)(pid_t pid);

// Installs handle_signal, with an empty mask and `flags`, for every signal of
// `signals` (ending with -1) and saves the previous actions. 0, or -1 on the
// first failure (signals already installed stay installed).
int signal_table_install(const int *signals, int flags);

// Reinstates every saved action and forgets it.
void signal_table_restore();

// SIGTERM sets stop_flag; SIGCHLD collects every ended child without
// blocking; any other signal is ignored.
void handle_signal(int signo);
