// Removes a directory tree that other accounts may still be changing (they
// can keep a working directory inside it), without ever resolving a path:
// every entry is reached from the directory that holds it, opened without
// following a link, and removed with unlinkat. Depth and path length cannot
// stop it: at most kRemoveHeldDirs directories are held open, and one found
// deeper is moved up to the top of the tree (renameat) and removed from
// there.
#pragma once

#include <string>

struct RemovalResult {
    long removed = 0;           // entries removed
    long failures = 0;          // failed removals (an entry tried again counts again)
    std::string first_left;     // the name of the first entry that could not be removed
    const char *why = nullptr;  // and why
};

// Removes everything below the directory `top` (held open, not closed).
// What lies on another file system (a mount point) and what cannot be
// removed is left, and so is all that remains after kRemoveStepLimit
// entries. 0 when `top` is empty at the end, -1 otherwise.
int tree_remove_below(int top, RemovalResult *result);
