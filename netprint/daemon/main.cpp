// quayd: listens on the print and status ports and hands every connection
// to a new child process. Runs in the foreground until SIGTERM (status 0);
// any failure ends it with status 255. It prints nothing.
#include <signal.h>

#include "netprint/common/signal_table.h"
#include "netprint/daemon/children.h"
#include "netprint/daemon/listeners.h"

int main() {
    ListenSockets sockets;
    int result = -1;
    if (signal_table_install(kDaemonSignals, SA_RESTART) == 0 && open_listeners(&sockets) == 0 &&
        start_outputs() == 0) {
        result = accept_loop(&sockets);
    }
    close_listeners(&sockets);
    signal_table_restore();
    return result == 0 ? 0 : 255;
}
