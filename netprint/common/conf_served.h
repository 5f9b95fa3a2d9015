// The printers quayd serves: a copy of "/etc/quayd.conf" as quayd last
// accepted it, kept in the spool root. quayd-spool and the programs quayd
// starts look printers up there, so that an edit of the file takes effect
// for all of them at once, on reload, and a reload that quayd refuses (a
// fault in the file) leaves every program serving the printers it served.
#pragma once

// The file to look printers up in: the served copy when there is one, else
// "/etc/quayd.conf" (no quayd has accepted a file yet).
const char *conf_lookup_path();

// Copies "/etc/quayd.conf" beside the served copy under a temporary name,
// for conf_served_accept or conf_served_discard. Its path, or nullptr when
// the file cannot be read or the copy made (errno tells why).
const char *conf_served_stage();

// Makes the staged copy the served one (renamed over it). 0, or -1.
int conf_served_accept();

// Drops the staged copy.
void conf_served_discard();

// Removes the served copy: nothing is served from it until a file is
// accepted again.
void conf_served_clear();
