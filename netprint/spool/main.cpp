// quayd-spool: serves one IPP connection that quayd hands over on standard
// input and standard output. It ends with status 255 once the connection is
// over.
#include <unistd.h>

#include "netprint/common/log.h"
#include "netprint/spool/ipp_reply.h"
#include "netprint/spool/ipp_request.h"

int main() {
    log_set_program("quayd-spool");
    if (process_start() == 0) serve_requests(STDIN_FILENO, STDOUT_FILENO);
    process_end();
    return -1;
}
