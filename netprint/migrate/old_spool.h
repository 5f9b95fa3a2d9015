// The waiting jobs of a spool left by a version whose quayd ran as root,
// with directories everyone could write: taken over into the spool of the
// service's account by copying, never by changing what is there.
//
// Everything in the old spool may have been put there, or be swapped while
// it is read, by another local account. So nothing in it is reached by a
// path: each printer directory is opened (O_DIRECTORY|O_NOFOLLOW) relative
// to the held old root and checked with fstat (root's, on the same file
// system), its job list and each listed document are opened without
// following a link and checked with fstat (a regular file of root's with
// one link), and what is copied is what those descriptors hold. The copies
// are made with the spool module, as the service's account, so they are
// that account's and synced as every spooled job is. A copied document is
// then deleted from the old spool, so that a migration that breaks off and
// is run again copies it no second time.
#pragma once

#include <sys/types.h>

#include <set>
#include <utility>

#include "netprint/migrate/left_out.h"

struct SpoolAccount {
    uid_t uid;
    gid_t gid;
};

// Documents already copied, by device and inode: a document named twice
// (two lines, or two directory names after a swap) is printed once.
using CopiedDocuments = std::set<std::pair<dev_t, ino_t>>;

struct ImportResult {
    long copied = 0;  // jobs copied into the new spool
    long failed = 0;  // listed plain documents that could not be copied (no room, ...)
};

// Copies the jobs listed in every printer directory of the old spool root
// `old_root` (held open) into the spool, in list order, as `account`, and
// counts them in *result. Everything else there (links, FIFOs, devices,
// directories and files of other accounts, files with more than one name,
// what no list names, an unfit list or lock) is recorded in *left, and so
// is a document that could not be copied. Runs as root.
void old_spool_import(int old_root, const SpoolAccount &account, CopiedDocuments *copied, LeftOut *left,
                      ImportResult *result);
