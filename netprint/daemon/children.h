// The programs quayd starts: one quayd-output per configured printer, one
// quayd-spool per print connection and one quayd-status per status
// connection. The connection handlers are recorded with the client they
// serve, so that their number can be held within kMaxSpoolHandlers,
// kMaxStatusHandlers and kMaxConnectionsPerClient; the daemon collects
// ended children itself (collect_children), before each wait.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

enum class HandlerKind { kSpool, kStatus };

// The signal mask every child starts with (the one quayd itself was started
// with); until it is set, the mask of the moment.
void set_child_signal_mask(const sigset_t *mask);

// Makes sure the spool root "/var/spool/quayd" is a directory of the account
// quayd runs as that group and others cannot write (created 0700 when
// missing; narrowed to 0700, with a log line, when it is this account's but
// open to group or others; an administrator's symbolic link followed as
// spool_open_root says), then starts "quayd-output NAME" for every printer
// of "/etc/quayd.conf", in file order (outputs_load). 0; or -1 when the
// spool root cannot be used, after a line on standard error that begins
// "quayd: " and names the path and the cause. An unreadable or empty
// configuration starts nothing and still succeeds.
int start_outputs();

// Starts "quayd-output PRINTER" once the printer's spool directory passes
// (spool_check_printer; narrowed with a log line when it is this account's
// and open to others). A directory that cannot be trusted refuses that
// printer alone: logged once (and again once it can be used), nothing
// started. Its process id, or -1 (logged).
pid_t start_output_program(const char *printer);

// True when `peer` (IPv4 address, host byte order) already has
// kMaxConnectionsPerClient handlers of `kind` running: its new connection
// is to be closed. The first refusal of a burst is logged.
bool client_at_limit(HandlerKind kind, std::uint32_t peer);

// Starts "quayd-spool" with `connection` on its standard input and output;
// no other descriptor of the daemon's but its standard error reaches it.
// Always 0 (when no child could be started, which is logged, the caller's
// close of the connection drops it).
int start_spool_handler(int connection, std::uint32_t peer);

// Starts "quayd-status -s N", N being `connection`, left open at its number.
// Always 0.
int start_status_handler(int connection, std::uint32_t peer);

// Handlers of `kind` started and not yet collected: all of them, or those
// serving `peer`.
int handlers_running(HandlerKind kind);
int handlers_from(HandlerKind kind, std::uint32_t peer);

// Collects every ended child without blocking: a handler is forgotten, a
// quayd-output is passed to output_ended.
void collect_children();

// Replaces the calling child with `name` found on PATH, else in the
// installed helper directory, else with "./name" when helper_open_local
// trusts it (started from the descriptor it checked); when none can be
// executed the child ends with status 255. Never returns.
[[noreturn]] void exec_program(const char *name, char *const argv[]);
