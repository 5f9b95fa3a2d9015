// The network service's log: one line per message on standard error, which
// systemd hands to the journal. Each line starts with the program's name
// ("quayd: ", "quayd-spool: " ...); when standard error is the journal's
// stream (JOURNAL_STREAM is set), it starts with the priority as journald
// reads it ("<3>" for LOG_ERR) before that.
#pragma once

#include <syslog.h>

// The name every line starts with; set once, in main.
void log_set_program(const char *name);

// Writes one line: `priority` is LOG_ERR, LOG_WARNING or LOG_INFO, the
// text is formatted as printf does, control bytes and backslashes in it
// escaped ("\x1b", "\\", so that text a client sent cannot end or start a
// line), cut to kLogLineSize, and a line end is added. Each line is one
// write, so the lines of several processes that share standard error never
// mix. The write never waits: a line that standard error cannot take at
// once is dropped and counted, and the next line that goes through is
// preceded by "N log lines dropped: standard error was full". Keeps errno.
void log_message(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
