// echoparallel: CUPS backend for printers on parallel ports, with printer
// status read back through the queue's bidi plug-in.
#include "backend/common/backendConstants.h"
#include "backend/common/jobFlow.h"
#include "backend/parallel/parallelPort.h"

namespace {

const BackendTransport kParallelTransport = {
    backend::kParallelProgram,
    listParallelPorts,
    parallelDevicePath,
    openParallelPort,
    backend::kParallelBusyMessage,
    backend::kParallelOpenErrorFormat,
};

}  // namespace

int main(int argc, char **argv) { return runBackend(kParallelTransport, argc, argv); }
