// Test program: does for one job what a backend does around the shared code,
// so that the tests and the benchmark can run the session and the pump in a
// process of their own and read its standard error and exit status.
//
//   backend-pump-driver DEVICE JOBID COPIES [FILE]
//
// DEVICE is a path (opened for reading and writing) or "fd:N" for an
// inherited descriptor. The job comes from FILE, or from standard input.
// PPD and PRINTER are taken from the environment as a backend takes them.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/common/bidiSession.h"
#include "backend/common/pump.h"
#include "backend/common/termRequested.h"

namespace {

void onSignal(int signalNumber) {
    if (signalNumber == SIGTERM) termRequested = 1;
}

void installSignals() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int openDevice(const char *device) {
    if (strncmp(device, "fd:", 3) == 0) return atoi(device + 3);
    return open(device, O_RDWR | O_NOCTTY);
}

void makeRaw(int fd) {
    termios attributes;
    if (tcgetattr(fd, &attributes) < 0) return;
    attributes.c_lflag &= ~(ISIG | ECHO | ICANON);
    tcsetattr(fd, TCSANOW, &attributes);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s DEVICE JOBID COPIES [FILE]\n", argv[0]);
        return 1;
    }
    int inputFd = 0;
    if (argc == 5 && (inputFd = open(argv[4], O_RDONLY)) < 0) {
        fprintf(stderr, "ERROR: unable to open print file: %s\n", strerror(errno));
        return 1;
    }
    int deviceFd = openDevice(argv[1]);
    if (deviceFd < 0) {
        fprintf(stderr, "ERROR: Unable to open device: %s\n", strerror(errno));
        return 1;
    }
    makeRaw(deviceFd);
    installSignals();

    BidiSession *session = bidiSessionOpen(getenv("PPD"), deviceFd, "C");
    bidiSessionStartJob(session, atoi(argv[2]));
    for (int copies = atoi(argv[3]); copies > 0; copies--) {
        if (inputFd != 0) {
            fputs("PAGE: 1 / 1\n", stderr);
            lseek(inputFd, 0, SEEK_SET);
        }
        pumpJob(session, inputFd, deviceFd);
    }
    bidiSessionEndJob(session);
    bidiSessionDestroy(session);
    bidiSessionFree(session);
    close(deviceFd);
    if (inputFd != 0) close(inputFd);
    fputs("INFO: Ready to print.\n", stderr);
    return 0;
}
