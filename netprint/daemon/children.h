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

// Makes sure the spool root "/var/spool/quayd" is a directory (created with
// mode 777 when missing) and starts "quayd-output NAME" for every printer of
// "/etc/quayd.conf", in file order. 0, or -1 when the spool root is not a
// directory or cannot be created. An unreadable or empty configuration
// starts nothing and still succeeds.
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
