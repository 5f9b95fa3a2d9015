// Start-up clean-up of the spool: documents that a quayd-spool began and
// never listed (it was killed mid-upload, or the machine stopped) are never
// delivered nor removed by anything else.
#pragma once

// Deletes, in every printer directory of the spool root (configured or
// not), each document that no line of its job list names, that no process
// holds the flock of, and that has not changed for kRequestDeadlineSeconds;
// logs one line per printer that had any. A directory that cannot be used
// or read is left alone.
void sweep_partial_documents();
