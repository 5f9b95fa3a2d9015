// Printer status from a bidi session: the per-queue status log, the parse
// into status entries, and the STATE:/INFO: report to the scheduler.
#pragma once

#include <cstdio>

struct BidiSession;
struct BidiStatusEntry;

// Writes the session's status text to the queue's status log in
// "/var/log/duplink/printer/", replacing it. Returns 0, or -1 when there is
// no queue name (null or empty, or one that would leave the directory: a
// name with a slash, "." or ".."), the directory cannot be made, or the file
// cannot be written. The backend runs as the scheduler's user, which cannot
// make a missing log directory: a directory or file that cannot be made is
// one DEBUG line, and the session writes no log for the rest of the job.
int writeStatusLog(BidiSession *session, const char *queueName);

// Creates every missing directory along path with mode 0755 exactly (the
// file-creation mask is 0 meanwhile and restored after). Returns 0, or -1
// after writing "DEBUG: mkDirP:mkdir <path> failed: <error>" to standard
// error (a DEBUG line: the log is no printer state to show).
int mkDirP(const char *path);

// Parses the session's status text. Returns the first status entry to
// report, or null when the text gives none. The entries belong to the
// session's parser and live until the next parse.
BidiStatusEntry *parseStatus(BidiSession *session);

// Writes the report of the entries from first on to out: "STATE: none",
// which empties the scheduler's set of printer reasons, then one
// "STATE:+<keyword>" per entry, so the set becomes exactly the printer's
// current one; then, when any entry has a message, "INFO: " and one INFO line
// "INFO: <message>; <message>..." of the non-empty messages (each cut at 255
// characters) as far as they fit into 1024 bytes.
void reportStatus(const BidiStatusEntry *first, FILE *out);
