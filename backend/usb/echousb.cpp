// echousb: CUPS backend for printers on USB printer-class device files, with
// printer status read back through the queue's bidi plug-in.
#include <string>

#include "backend/common/backendConstants.h"
#include "backend/common/jobFlow.h"
#include "backend/usb/usbDevice.h"

namespace {

// The search over device IDs needs the whole URI.
std::string wholeUri(const char *uri) { return uri; }

const BackendTransport kUsbTransport = {
    backend::kUsbProgram, listUsbDevices,           wholeUri,
    openUsbDevice,        backend::kUsbBusyMessage, backend::kUsbOpenErrorFormat,
};

}  // namespace

int main(int argc, char **argv) { return runBackend(kUsbTransport, argc, argv); }
