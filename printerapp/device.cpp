/*
 * Registers two PAPPL device schemes whose callbacks open the backends' USB and parallel devices
 * as nonblocking raw descriptors wrapped in an AppDevice. Every opened AppDevice is recorded in
 * gOpen, and each callback first looks its data up through ours(), so devices of other schemes go
 * untouched. Writes poll for output and incoming status together. Status read during a write or by
 * readIdleStatus is parsed, remembered per URI for deviceStatus, and applied to the printer set by
 * deviceAttachJob or readIdleStatus. Cancellation stops a write only when deviceAttachJob has
 * given the device its job.
 */
#include "printerapp/device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "backend/common/jobFlow.h"
#include "backend/parallel/parallelPort.h"
#include "backend/usb/usbDevice.h"
#include "printerapp/constants.h"
#include "printerapp/status.h"

namespace {

// job and printer stay null until deviceAttachJob or readIdleStatus sets them; readable is true
// only for USB.
struct AppDevice {
    int fd = -1;
    bool readable = false;  // the device was opened for reading too (USB)
    std::string uri;
    pappl_job_t *job = nullptr;
    pappl_printer_t *printer = nullptr;
};

// The devices our schemes opened: a printer may also be given one of PAPPL's
// own schemes, whose device data are not ours to look into.
std::mutex gOpenLock;
// Pointers enter in openDevice and leave in closeDevice before the delete, so ours() stops finding
// a device before it is freed.
std::set<const void *> gOpen;

AppDevice *ours(pappl_device_t *device) {
    if (device == nullptr) return nullptr;
    void *data = papplDeviceGetData(device);
    std::lock_guard<std::mutex> hold(gOpenLock);
    return gOpen.count(data) != 0 ? static_cast<AppDevice *>(data) : nullptr;
}

bool hasPrefix(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Reads what status the device has right now (after poll said so) and, when
// it holds entries, applies it to the printer and remembers it. Returns the
// entry count.
int takeStatus(AppDevice *data) {
    std::string text;
    char chunk[printerapp::kStatusReadBytes];
    // Reads until a read returns 0 or less (EAGAIN on the nonblocking descriptor ends it) or the
    // text reaches 8192 bytes; with 512-byte reads, at most 16 reads.
    while (text.size() < printerapp::kStatusTextMaxBytes) {
        ssize_t n = read(data->fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    if (text.empty()) return 0;
    PrinterStatus status;
    int entries = parsePrinterStatus(text, &status);
    // Text that parses to no entries is neither remembered nor applied.
    if (entries <= 0) return 0;
    rememberDeviceStatus(data->uri, status);
    pappl_printer_t *printer = data->printer;
    if (printer == nullptr && data->job != nullptr) printer = papplJobGetPrinter(data->job);
    if (printer != nullptr) {
        applyPrinterStatus(printer, status);
        papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Printer status: %s", text.c_str());
    }
    return entries;
}

bool listUsb(pappl_device_cb_t cb, void *cbData, pappl_deverror_cb_t, void *) {
    for (const UsbDeviceFound &found : findUsbDevices()) {
        if (!found.opened) continue;
        std::string uri = std::string(printerapp::kUsbScheme) + ":" + found.path;
        // A device with no device ID is listed as "Unknown (USB)".
        std::string info = (found.deviceId.empty() ? std::string("Unknown") : found.makeModel) + " (USB)";
        // A callback that returns true ends the listing, and the listing returns true.
        if (cb(info.c_str(), uri.c_str(), found.deviceId.c_str(), cbData)) return true;
    }
    return false;
}

bool listParallel(pappl_device_cb_t cb, void *cbData, pappl_deverror_cb_t, void *) {
    for (const ParallelPortFound &found : findParallelPorts()) {
        std::string uri = std::string(printerapp::kParallelScheme) + ":" + found.path;
        std::string info = found.makeModel + " (Parallel Port)";
        if (cb(info.c_str(), uri.c_str(), "", cbData)) return true;
    }
    return false;
}

bool openDevice(pappl_device_t *device, const char *uri, const char *) {
    int fd = -1;
    bool readable = false;
    if (hasPrefix(uri, "echousb:")) {
        fd = openUsbDevice(uri);
        readable = true;
    } else if (hasPrefix(uri, "echoparallel:")) {
        fd = openParallelPort(parallelDevicePath(uri).c_str());
    } else {
        // An unknown scheme sets EINVAL so that the error message below has a cause to print.
        errno = EINVAL;
    }
    if (fd < 0) {
        papplDeviceError(device, "Unable to open \"%s\": %s", uri, strerror(errno));
        return false;
    }
    if (checkPrinterDevice(fd) < 0) {
        papplDeviceError(device, "\"%s\" is no printer device", uri);
        close(fd);
        return false;
    }
    makeDeviceRaw(fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Nonblocking I/O means read and write return EAGAIN instead of waiting; every wait here is a
    // bounded poll.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    AppDevice *data = new AppDevice;
    data->fd = fd;
    data->readable = readable;
    data->uri = uri;
    {
        std::lock_guard<std::mutex> hold(gOpenLock);
        gOpen.insert(data);
    }
    papplDeviceSetData(device, data);
    return true;
}

void closeDevice(pappl_device_t *device) {
    AppDevice *data = ours(device);
    if (data == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(gOpenLock);
        gOpen.erase(data);
    }
    close(data->fd);
    delete data;
    papplDeviceSetData(device, nullptr);
}

ssize_t readDevice(pappl_device_t *device, void *buffer, size_t bytes) {
    AppDevice *data = ours(device);
    if (data == nullptr || !data->readable) return -1;
    struct pollfd watch = {data->fd, POLLIN, 0};
    // A poll timeout or error reads as 0 bytes, as does EAGAIN; other read errors pass through as
    // -1.
    if (poll(&watch, 1, printerapp::kDeviceWaitMs) <= 0) return 0;
    ssize_t n = read(data->fd, buffer, bytes);
    return n < 0 && errno == EAGAIN ? 0 : n;
}

// Writes all bytes, one bounded wait at a time; status that comes meanwhile
// is read and applied, and the write gives up once the job is cancelled.
ssize_t writeDevice(pappl_device_t *device, const void *buffer, size_t bytes) {
    AppDevice *data = ours(device);
    if (data == nullptr) return -1;
    const char *next = static_cast<const char *>(buffer);
    size_t left = bytes;
    while (left > 0) {
        // The cancel check comes before every wait, so a cancelled job ends this write within one
        // 500 ms wait, even while the printer takes no data.
        if (data->job != nullptr && papplJobIsCanceled(data->job)) {
            errno = ECANCELED;
            return -1;
        }
        struct pollfd watch = {data->fd, static_cast<short>(POLLOUT | (data->readable ? POLLIN : 0)), 0};
        int ready = poll(&watch, 1, printerapp::kDeviceWaitMs);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        // Status is read before the error check, so a device that reports status and then fails
        // has its status applied first.
        if (watch.revents & POLLIN) takeStatus(data);
        if (watch.revents & (POLLERR | POLLNVAL)) {
            errno = EIO;
            return -1;
        }
        if (!(watch.revents & POLLOUT)) continue;
        ssize_t n = write(data->fd, next, left);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -1;
        }
        // Partial writes advance the pointer; the loop returns the full count only when every byte
        // has gone.
        next += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(bytes);
}

pappl_preason_t deviceStatus(pappl_device_t *device) {
    AppDevice *data = ours(device);
    if (data == nullptr) return PAPPL_PREASON_NONE;
    // Reasons are looked up by URI, so status read during an earlier opening still counts.
    return rememberedDeviceReasons(data->uri);
}

char *deviceId(pappl_device_t *device, char *buffer, size_t size) {
    AppDevice *data = ours(device);
    if (data == nullptr || !data->readable || size == 0) return nullptr;
    char id[1024];
    if (readUsbDeviceId(data->fd, id) <= 0) return nullptr;
    // The ID is cut to size-1 bytes and always terminated.
    strncpy(buffer, id, size - 1);
    buffer[size - 1] = '\0';
    return buffer;
}

}  // namespace

int registerDeviceSchemes() {
    // Both schemes share the same callbacks; openDevice tells them apart by the URI prefix.
    papplDeviceAddScheme(printerapp::kUsbScheme, PAPPL_DEVTYPE_CUSTOM_LOCAL, listUsb, openDevice, closeDevice,
                         readDevice, writeDevice, deviceStatus, deviceId);
    papplDeviceAddScheme(printerapp::kParallelScheme, PAPPL_DEVTYPE_CUSTOM_LOCAL, listParallel, openDevice,
                         closeDevice, readDevice, writeDevice, deviceStatus, deviceId);
    return 0;
}

int deviceAttachJob(pappl_device_t *device, pappl_job_t *job) {
    AppDevice *data = ours(device);
    if (data == nullptr) return -1;
    data->job = job;
    // A null job also clears the printer.
    data->printer = job != nullptr ? papplJobGetPrinter(job) : nullptr;
    return 0;
}

int readIdleStatus(pappl_printer_t *printer) {
    pappl_device_t *device = papplPrinterOpenDevice(printer);
    if (device == nullptr) return -1;
    int entries = 0;
    if (AppDevice *data = ours(device)) {
        // Sets the printer so takeStatus can apply the status it reads.
        data->printer = printer;
        struct pollfd watch = {data->fd, POLLIN, 0};
        if (data->readable && poll(&watch, 1, printerapp::kIdleStatusWaitMs) > 0 && (watch.revents & POLLIN))
            entries = takeStatus(data);
    }
    // The device is closed again on every path that opened it, so a job can take it next.
    papplPrinterCloseDevice(printer);
    return entries;
}
