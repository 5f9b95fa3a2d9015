// Per-printer spool directories and job lists under "/var/spool/quayd/".
// Producer side: spool_create_file, joblist_append (quayd-spool). Consumer
// side: joblist_first, joblist_remove (the program that takes jobs off).
//
// The directories are world-writable, so the job list, its temporary copy
// and its lock file are never opened through a symbolic link. Every
// operation on one printer's list is serialised by an exclusive flock on
// "quayd-job-list.lock" beside the list, so an append that arrives while a
// removal rewrites the list is kept.
//
// Returned paths are module-owned and overwritten by the next call of the
// same operation; callers copy what they keep.
#pragma once

// The printer's spool directory, created (mode 777) if missing (or made by
// another process meanwhile), or
// "/var/spool" when it cannot be created, is not a directory (a symbolic
// link counts as not one) or its paths would not fit in 4095 characters.
const char *spool_dir(const char *printer);

// Creates a new empty document file (mkstemp) in spool_dir(printer). Its
// descriptor, open for reading and writing, with *path set to its full path;
// -1 with *path set to nullptr when it cannot be created.
int spool_create_file(const char *printer, const char **path);

// Appends `path` and a line feed to the printer's job list, creating it.
// 0, or -1 when the list cannot be opened, locked or written.
int joblist_append(const char *printer, const char *path);

// The oldest job of the printer's list without its line end (trailing
// control characters removed), or nullptr when the list cannot be opened or
// holds no line.
const char *joblist_first(const char *printer);

// Whether `path` names a document file that spool_create_file could have
// made for `printer`: its spool directory, a slash and a mkstemp suffix.
bool spool_is_document(const char *printer, const char *path);

// Drops every line that begins with `path` from the list, by renaming a
// copy over it, and then deletes the document file, when `path` names one
// in the printer's spool directory (anything else a line of the
// world-writable list names is left alone). 0, or -1 when the list, its
// lock or the temporary copy cannot be opened, written or renamed (then
// nothing is changed).
int joblist_remove(const char *printer, const char *path);
