// The programs quayd starts: one quayd-output per configured printer at
// start-up, one quayd-spool per print connection and one quayd-status per
// status connection. Ended children are collected by the SIGCHLD handling;
// the only record kept is which quayd-spool processes still run, so that
// their number can be held below kMaxSpoolHandlers.
#pragma once

#include <signal.h>

// The signal mask every child starts with (the one quayd itself was started
// with); until it is set, the mask of the moment.
void set_child_signal_mask(const sigset_t *mask);

// Makes sure the spool root "/var/spool/quayd" is a directory of the account
// quayd runs as that group and others cannot write (created 0700 when
// missing), and so is each configured printer's directory that already
// exists there; then starts "quayd-output NAME" for every printer of
// "/etc/quayd.conf", in file order. 0; or -1 when the spool root or a
// printer directory cannot be used, after a line on standard error that
// begins "quayd: " and names the path and the cause. An unreadable or empty
// configuration starts nothing and still succeeds.
int start_outputs();

// Starts "quayd-spool" with `connection` on its standard input and output;
// no other descriptor of the daemon's but its standard error reaches it.
// Always 0 in the parent (when no child could be started, the caller's close
// of the connection drops it). Call with SIGCHLD blocked: the child is
// counted in spool_handlers_running until it is collected.
int start_spool_handler(int connection);

// Starts "quayd-status -s N", N being `connection`, left open at its number.
// Always 0 in the parent.
int start_status_handler(int connection);

// quayd-spool processes started and not yet collected. Read it with SIGCHLD
// blocked.
int spool_handlers_running();

// Replaces the calling child with `name` found on PATH, else with "./name";
// when neither can be executed the child ends with status 255. Never returns.
[[noreturn]] void exec_program(const char *name, char *const argv[]);
