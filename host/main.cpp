// bidihost: the bidi plug-in host program.
#include "host/bidiProc.h"

int main(int argc, char **argv) { return bidiHostRun(argc, argv); }
