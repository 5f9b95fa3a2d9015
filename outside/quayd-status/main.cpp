// quayd-status -s N: stand-in that answers one status request on the
// connection at descriptor N.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "netprint/common/constants.h"
#include "outside/quayd-status/quaydStatus.h"

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], netprint::kStatusFdOption) != 0) return 1;
    char *end = nullptr;
    errno = 0;
    long fd = std::strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || fd < 0 || fd > INT_MAX) return 1;
    signal(SIGPIPE, SIG_IGN);  // a client gone before the answer is not a crash
    return status_serve(static_cast<int>(fd)) == 0 ? 0 : 1;
}
