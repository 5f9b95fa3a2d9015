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
// text is formatted as printf does, cut to kLogLineSize, and a line end is
// added. Each line is one write, so the lines of several processes that
// share standard error never mix. Keeps errno.
void log_message(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
