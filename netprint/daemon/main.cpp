// quayd: listens on the print and status ports and hands every connection
// to a new child process. Runs in the foreground until SIGTERM (status 0);
// SIGHUP reloads the printers; any failure ends it with status 255. It logs
// on standard error. "quayd -t [FILE]" only checks the configuration file.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/common/signal_table.h"
#include "netprint/daemon/children.h"
#include "netprint/daemon/conf_report.h"
#include "netprint/daemon/lifecycle_log.h"
#include "netprint/daemon/listeners.h"

int main(int argc, char *argv[]) {
    log_set_program("quayd");
    if (argc > 1) {
        if (std::strcmp(argv[1], "-t") != 0 || argc > 3) {
            std::fputs("Usage: quayd\n       quayd -t [FILE]\n", stderr);
            return kUsageError;
        }
        return conf_test(argc == 3 ? argv[2] : netprint::kConfPath);
    }
    ListenSockets sockets;
    int result = -1;
    if (signal_table_install_handler(kDaemonSignals, SA_RESTART, handle_daemon_signal) != 0) {
        log_message(LOG_ERR, "cannot catch signals: %s", std::strerror(errno));
    } else if (open_listeners(&sockets) == 0 && start_outputs() == 0) {
        log_started(&sockets);
        result = accept_loop(&sockets);
        log_stopped(result);
    }
    close_listeners(&sockets);
    signal_table_restore();
    return result == 0 ? 0 : 255;
}
