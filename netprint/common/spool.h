// Per-printer spool directories under "/var/spool/quayd/" and the document
// files in them. The job list kept beside the documents is in job_list.h.
//
// The spool is private to the account quayd runs as: the root and every
// printer directory are 0700 and owned by that account, documents 0600. A
// directory is opened once (O_DIRECTORY|O_NOFOLLOW), checked with fstat, and
// everything inside it is reached relative to that descriptor, so no name
// along the path can be swapped for a link between a check and its use.
//
// Returned paths are module-owned and overwritten by the next call of the
// same operation; callers copy what they keep.
#pragma once

#include <sys/stat.h>

#include "netprint/common/constants.h"
#include "netprint/common/fd.h"

// One printer's spool directory, held open.
struct SpoolDir {
    netprint::Fd fd;
    char path[netprint::kPathSize] = {};
};

// Why a spool directory cannot be trusted, from its fstat: "not a
// directory", "not owned by the account quayd runs as" or "writable by
// group or others"; nullptr when it is fine.
const char *spool_dir_fault(const struct stat &st);

// Opens the spool root as spool_open uses it; with `create`, a missing root
// is made (0700). A symbolic link there (an administrator's move of the
// spool) is followed only when the link and every directory on the way to
// its target belong to root or this account and group and others cannot
// write them (trusted_open); what is used is the directory opened, never
// the name again; the link's target must pass as it is. With `narrowed`,
// a root of this account that group or others can write (no link) is
// narrowed to 0700 through its descriptor, and *narrowed says whether it
// was. 1 with *fd set, 0 when it is missing (and
// not made), -1 when it cannot be used; then *cause says why (a
// spool_dir_fault text, why a link is not followed, or the system's
// description of the error).
int spool_open_root(bool create, netprint::Fd *fd, const char **cause, bool *narrowed = nullptr);

// Checks that `printer` can be served from the open spool root `root` as
// spool_open would find it: 0 when its directory is missing (made on first
// use), fit for use, or taken by something that is not a directory while
// the fallback directory can be used; -1 with *cause set when it cannot be
// trusted (another account's, open to others, or not a directory with no
// usable fallback). With `narrowed`, a directory of this account that group
// or others can write is narrowed to 0700 through its descriptor first, and
// *narrowed says whether it was.
int spool_check_printer(int root, const char *printer, const char **cause, bool *narrowed = nullptr);

// Opens the directory to use for `printer`: the printer's spool directory,
// created (0700, and the root synced) if missing; or "/var/spool" when the
// spool root is missing, the printer's path is taken by something that is
// not a directory (a symbolic link counts as not one), or its paths would
// not fit in 4095 characters. 0, or -1 when the directory to use is not a
// directory of this account that only it can write, cannot be opened or
// made, or the printer name is not a single path component. Without
// `create`, a missing printer directory is not made: -1 with errno ENOENT
// (for those who only look).
int spool_open(const char *printer, SpoolDir *dir, bool create = true);

// The path spool_open would use for `printer`, or nullptr when it fails.
const char *spool_dir(const char *printer);

// Creates a new, empty document file (0600, created exclusively, a random
// six-character name) in `dir`. Its descriptor, open for reading and
// writing, with *path set to its full path; -1 with *path set to nullptr.
int spool_create_document(const SpoolDir &dir, const char **path);

// spool_create_document in spool_open(printer).
int spool_create_file(const char *printer, const char **path);

// Syncs a new document's data and the directory entry that names it, so that
// a list line naming it never outlives it. 0, or -1.
int spool_sync_document(const SpoolDir &dir, int fd);

// Deletes a document that was never listed. 0, or -1.
int spool_discard_document(const SpoolDir &dir, const char *path);

// Whether `path` names a document file that spool_create_document could have
// made in `dir`: its path, a slash and a six-character name, nothing else.
bool spool_is_document_in(const SpoolDir &dir, const char *path);
bool spool_is_document(const char *printer, const char *path);

// Opens the document `path` of `printer` for delivery: 1 with *fd set when
// it is a document of the printer's directory and what is there is a regular
// file of this account with one link; 0 when the path names no such file
// (its line should be dropped unread); -1 when it cannot be told now (try
// again later).
int spool_open_document(const char *printer, const char *path, netprint::Fd *fd);

// spool_open_document in a directory already open (as `dir` was opened; a
// directory no longer at its path, such as a spool moved aside, too).
int spool_open_document_in(const SpoolDir &dir, const char *path, netprint::Fd *fd);

// Whether `more` further bytes in `dir` would still leave the reserve free
// on its file system: the smaller of kSpoolReserveBytes and
// kSpoolReservePercent of the file system. false also when that cannot be
// read.
bool spool_has_room(const SpoolDir &dir, unsigned long long more);

// Opens (creating it 0600) the private file `name` in `dir` with `flags`
// (O_NOFOLLOW and close-on-exec are added): a regular file of this account
// with one link. Its descriptor, with *created (when given) telling whether
// it was made now; or -1 (anything else there is not touched).
int spool_open_private(const SpoolDir &dir, const char *name, int flags, bool *created = nullptr);

// Whether what `fd` holds is a regular file of this account with one link.
bool spool_file_is_ours(int fd);
