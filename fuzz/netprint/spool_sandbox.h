// The network service's files live at fixed paths ("/etc/quayd.conf",
// "/var/spool/quayd/"): its targets run only inside tests/sandbox, whose
// private /etc and /var/spool they may change at will.
#pragma once

// Aborts unless the process runs inside tests/sandbox.
void require_sandbox();

// Empties the private spool (its fallback directory included) and makes
// the service's spool root again.
void clear_spool();
