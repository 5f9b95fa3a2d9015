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
// cannot be written.
int writeStatusLog(const BidiSession *session, const char *queueName);

// Creates every missing directory along path with mode 0755 exactly (the
// file-creation mask is 0 meanwhile and restored after). Returns 0, or -1
// after writing "INFO: mkDirP:mkdir <path> failed: <error>" to standard error.
int mkDirP(const char *path);

// Parses the session's status text. Returns the first status entry to
// report, or null when the text gives none. The entries belong to the
// session's parser and live until the next parse.
BidiStatusEntry *parseStatus(BidiSession *session);

// Writes the report of the entries from first on to out: "STATE:", one
// "STATE:+<keyword>" per entry, then "INFO: " and one INFO line of the
// messages, each followed by a tab, as far as they fit into 1024 bytes; the
// INFO lines are left out when the line would hold no more than "INFO:" and
// one tab (a single entry with an empty message).
void reportStatus(const BidiStatusEntry *first, FILE *out);
