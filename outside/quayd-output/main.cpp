// quayd-output NAME: stand-in that delivers one printer's network jobs.
#include "netprint/common/log.h"
#include "outside/quayd-output/quaydOutput.h"

int main(int argc, char **argv) {
    log_set_program("quayd-output");
    if (argc != 2) return 1;
    return output_run(argv[1]) == 0 ? 0 : 1;
}
