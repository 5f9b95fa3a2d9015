// The programs quayd starts: one quayd-output per configured printer at
// start-up, one quayd-spool per print connection and one quayd-status per
// status connection. The daemon keeps no record of them; ended children are
// collected by its SIGCHLD handling.
#pragma once

// Makes sure the spool root "/var/spool/quayd" is a directory (created with
// mode 777 when missing) and starts "quayd-output NAME" for every printer of
// "/etc/quayd.conf", in file order. 0, or -1 when the spool root is not a
// directory or cannot be created. An unreadable or empty configuration
// starts nothing and still succeeds.
int start_outputs();

// Starts "quayd-spool" with `connection` on its standard input and output.
// Always 0 in the parent (a failed fork only drops the connection, which the
// caller closes).
int start_spool_handler(int connection);

// Starts "quayd-status -s N", N being `connection`, left open at its number.
// Always 0 in the parent.
int start_status_handler(int connection);

// Replaces the calling child with `name` found on PATH, else with "./name";
// when neither can be executed the child ends with status 255. Never returns.
[[noreturn]] void exec_program(const char *name, char *const argv[]);
