// quayd-migrate-spool's steps: takes the spool of a version whose quayd ran
// as root (directories everyone could write) over for the service's
// account.
//
// Why move and copy instead of handing the old files over (chown/chmod):
// the old spool may hold anything another account put there, and that
// account can keep a working directory inside it and swap entries while
// they are walked. Handing over means deciding, entry by entry, what is
// safe to give away, on names that keep changing. Moving the old root away
// at once (one rename in root's /var/spool) ends every way in by path;
// copying only what the job lists name, from descriptors checked with
// fstat, into a fresh spool made by and for the account, gives the account
// nothing it did not have, and what is left is removed as a tree of root's,
// through descriptors only. The cost is one copy of each waiting document.
//
// The steps, each safe to run again after a break:
//   1. The aside directory (kSpoolAside, root's, 0700) is made or checked.
//   2. An old spool root (a directory not owned by the account) is renamed
//      into it, then closed to others through its descriptor.
//   3. A fresh spool root is made, the account's, 0700, and synced.
//   4. Each spool in the aside directory gives up its jobs (old_spool.h)
//      and is removed (tree_removal.h); then the aside directory goes. A
//      spool holding a job that could not be copied (no room) stays, and
//      the package's next configuration tries again.
//   5. One log line names what was left out; one more what could not be
//      removed (purging the package removes it).
#pragma once

// Runs the steps for the account named `account`. Runs as root. 0, or -1
// when a step failed (said on standard error); the jobs that could be
// copied are in the new spool either way.
int migrate_spool(const char *account);
