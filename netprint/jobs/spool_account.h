// quayd-jobs acts on the spool as the account that owns it. The spool is
// private to the account quayd runs as, and root must not read or rewrite
// files inside a directory that another account controls.
#pragma once

// Checks the spool root (lstat, then fstat of it opened without following a
// link; an administrator's link there is followed as quayd follows it,
// trusting root and the account that owns where it leads) and settles
// which account this process acts as before anything in the spool is read
// or changed:
//   run as root, the root owned by another account: switches for good to
//     that account (no supplementary groups, the spool root's group, the
//     owner's user id);
//   run as the owner (root included): stays as it is;
//   run as any other account: refused;
//   no spool root: stays as it is, there is nothing of another account.
// 0, or -1 with a message on standard error.
int spool_take_owner();
