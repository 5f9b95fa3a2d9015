// The job list of a printer: "quayd-job-list" in its spool directory (see
// spool.h), one document path and a line feed per waiting job, oldest first.
// Producer side: joblist_append (quayd-spool). Consumer side: joblist_first,
// joblist_remove, joblist_drop (the program that takes jobs off). Reader:
// joblist_waiting (quayd-jobs, which may cancel with joblist_remove).
//
// Every operation on one printer's list holds an exclusive flock on
// "quayd-job-list.lock" beside it, waited for at most kListLockWaitMs, so an
// append that arrives while a removal rewrites the list is kept and a lock
// held for ever refuses work instead of hanging it: an operation that fails
// because the lock could not be had in time leaves errno at EWOULDBLOCK. The list, its lock and
// its temporary copy are opened relative to the held directory, never
// through a symbolic link, and must be regular files of this account with
// one link.
//
// Durability: an append returns only once its line and the directory entry
// are on disk; a removal replaces the list with a synced copy, syncs the
// directory, and only then deletes the document. A power cut can therefore
// leave a delivered job listed (it is delivered again), never lose one.
//
// Returned paths are module-owned and overwritten by the next call of the
// same operation; callers copy what they keep.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "netprint/common/spool.h"

// Appends `path` and a line feed to the list in `dir`, creating it, and syncs
// the line (and the directory when the list is new); the document must have
// been synced already (spool_sync_document). 0; or -1 when the list cannot be locked,
// opened, written or synced, or already holds kMaxWaitingJobs lines (then
// *full, when given, is set to true).
int joblist_append(const SpoolDir &dir, const char *path, bool *full = nullptr);

// joblist_append in spool_open(printer).
int joblist_append(const char *printer, const char *path);

// Lines in the list of `dir` (0 when there is no list; then nothing is
// made), or -1 when it cannot be locked or read.
int joblist_count(const SpoolDir &dir);

// The oldest job of the printer's list without its line end (trailing
// control characters removed), or nullptr when the list cannot be locked or
// opened or holds no line.
const char *joblist_first(const char *printer);

// Drops every line that begins with `path` (an empty path: every blank line)
// from the list, by renaming a synced copy over it, then deletes the
// document file when `path` names one of the printer's documents and what
// is there is a regular file of this account with one link. 0, or -1 when
// the list, its lock or the temporary copy cannot be opened, written, synced
// or renamed (then nothing is changed).
int joblist_remove(const char *printer, const char *path);

// Drops every line that reads `line` once its trailing control characters
// are removed (as joblist_first gives it) and deletes no file: for a line
// that names no document. 0, or -1 as joblist_remove.
int joblist_drop(const char *printer, const char *line);

// One line of a printer's list as joblist_waiting reads it.
struct WaitingJob {
    std::string path;          // the line without its line end
    bool is_document = false;  // it names a document of the printer's directory
    bool stored = false;       // and a regular file of this account with one link is there
    long long bytes = 0;       // the stored document's size and last change
    std::time_t changed = 0;
    bool listed = true;    // false: a document no line of the list names
    bool writing = false;  // an unlisted document whose flock a process holds
};

// Every line of the printer's list, oldest first, read under the list's
// lock, each with what is stored under the document it names. Only looks:
// a printer without a spool directory or a list has no jobs, and neither is
// made. The number of lines; or -1 with *cause set when the printer's
// directory or its list cannot be used, locked or read.
int joblist_waiting(const char *printer, std::vector<WaitingJob> *jobs, const char **cause);

// joblist_waiting in a directory already open, without the list's lock: for
// a list that no process uses any more (a spool moved aside for its jobs to
// be taken over). 0 when there is no list.
int joblist_read(const SpoolDir &dir, std::vector<WaitingJob> *jobs, const char **cause);

// The documents of the printer's directory that no line of its list names:
// one a quayd-spool is still storing (`writing`: it holds the document's
// flock), or one left behind by a quayd-spool that ended midway. Each with
// `listed` false and what is stored there; only regular files of this
// account with one link, in name order. Read under the list's lock when
// there is a list; only looks. The number found; or -1 with *cause set.
int joblist_unlisted(const char *printer, std::vector<WaitingJob> *docs, const char **cause);

// Deletes the unlisted document `name` (its name in the printer's
// directory), under the list's lock and its own flock, unless a process
// holds that flock or it changed less than `min_age_seconds` ago (then -1,
// *cause "it is being stored"). 1 when deleted, 0 when no unlisted
// document has that name, -1 with *cause set.
int joblist_discard_unlisted(const char *printer, const char *name, long min_age_seconds, const char **cause);
