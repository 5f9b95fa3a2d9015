/*
 * Finds the printer behind each numbered USB device file by opening it, asking the driver for its
 * IEEE 1284 device ID and building a make-and-model text and a search URI from the ID's fields.
 * openUsbDevice finds a search URI's printer by rebuilding each device's URI through the same
 * makeUsbDeviceUri and comparing byte for byte, so any change to how the URI is built changes
 * which printer a stored URI selects.
 */
#include "backend/usb/usbDevice.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/common/backendConstants.h"
#include "backend/common/boundedText.h"

namespace {

// The value of the first key of keys found in the ID, or null.
const char *idField(const char *deviceId, const char *first, const char *second) {
    // Keys are found anywhere in the ID by substring search, and the value returned runs to the
    // ID's end; callers cut it at ';'.
    const char *found = strstr(deviceId, first);
    if (found != nullptr) return found + strlen(first);
    found = strstr(deviceId, second);
    return found != nullptr ? found + strlen(second) : nullptr;
}

void cutAtSemicolon(char *text) { text[strcspn(text, ";")] = '\0'; }

void makeModelText(const char *deviceId, char *makeModel, size_t size) {
    static constexpr const char kLongHp[] = "Hewlett-Packard ";
    static constexpr size_t kLongHpLength = sizeof kLongHp - 1;
    const char *description = idField(deviceId, "DES:", "DESCRIPTION:");
    const char *manufacturer = idField(deviceId, "MANUFACTURER:", "MFG:");
    const char *model = idField(deviceId, "MODEL:", "MDL:");
    // The description wins over manufacturer and model; the prefix compare ignores case, so
    // "DES:hewlett-packard Foo 4;" gives "HP Foo 4".
    if (description != nullptr) {
        if (strncasecmp(description, kLongHp, kLongHpLength) == 0) {
            boundedCopy(makeModel, "HP ", size);
            boundedAppend(makeModel, description + kLongHpLength, size);
        } else {
            boundedCopy(makeModel, description, size);
        }
    } else if (manufacturer != nullptr && model != nullptr) {
        boundedCopy(makeModel, manufacturer, size);
        // The manufacturer is cut before the model is appended, since its copy holds the rest of
        // the ID; "MFG:Acme;MDL:Writer 4;" gives "Acme Writer 4" after the final cut.
        cutAtSemicolon(makeModel);
        boundedAppend(makeModel, " ", size);
        boundedAppend(makeModel, model, size);
    } else {
        boundedCopy(makeModel, "Unknown", size);
    }
    // This cut ends the description or the model at its ';'.
    cutAtSemicolon(makeModel);
}

// Writes makeModel after the URI's prefix: the first space as "/", further
// spaces as "%20", each part only as far as it fits.
void appendUriPath(const char *makeModel, char *uri, size_t uriSize) {
    size_t pos = strnlen(uri, uriSize);
    const char *in = makeModel;
    // Before the first space each byte needs one free place besides the terminator; that space
    // becomes "/" and ends this loop.
    while (*in != '\0' && pos + 1 < uriSize) {
        char c = *in++;
        if (c == ' ') {
            uri[pos++] = '/';
            break;
        }
        uri[pos++] = c;
    }
    // Three places stay free so a "%20" fits with the terminator, e.g. "HP Color Writer 4" becomes
    // "HP/Color%20Writer%204".
    while (*in != '\0' && pos + 3 < uriSize) {
        char c = *in++;
        if (c == ' ') {
            memcpy(uri + pos, "%20", 3);
            pos += 3;
        } else {
            uri[pos++] = c;
        }
    }
    // pos reaches uriSize only when uri held no terminator to begin with.
    if (pos < uriSize) uri[pos] = '\0';
}

// Opens device number n of pattern read-write and exclusive, reading its ID
// into deviceId. Returns the descriptor or -1.
int openNumberedDevice(const char *pattern, int n, char *path, char *deviceId) {
    snprintf(path, backend::kUsbPathBytes, pattern, n);
    // Cleared first, so it stays empty when the open fails and callers can test deviceId[0] alone.
    deviceId[0] = '\0';
    int fd = open(path, O_RDWR | O_EXCL);
    if (fd >= 0) readUsbDeviceId(fd, deviceId);
    return fd;
}

}  // namespace

const char *usbDevicePattern() {
    // Only each scheme's first device file is checked; the flat pattern is the fallback even when
    // its files are missing.
    if (access(backend::kUsbLpFirst, F_OK) == 0) return backend::kUsbLpPattern;
    if (access(backend::kUsbUsblpFirst, F_OK) == 0) return backend::kUsbUsblpPattern;
    return backend::kUsbFlatPattern;
}

int unpackUsbDeviceId(char *buffer) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(buffer);
    // Bytes 0x00 0x2A read big-endian give 42; bytes 0x2A 0x00 give 10752, over the limit, and are
    // then read little-endian as 42.
    size_t length = bytes[0] * 256u + bytes[1];
    if (length > backend::kDeviceIdMaxText) length = bytes[1] * 256u + bytes[0];
    if (length > backend::kDeviceIdMaxText) length = backend::kDeviceIdMaxText;
    // memmove, since the text and the length field overlap; the terminator lands at index length,
    // at most kDeviceIdMaxText.
    memmove(buffer, buffer + 2, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int readUsbDeviceId(int deviceFd, char *buffer) {
    // Zeroed first, so bytes the driver leaves unwritten read as zero when unpacked.
    memset(buffer, 0, backend::kDeviceIdBytes);
    if (ioctl(deviceFd, backend::kUsbGetDeviceIdRequest, buffer) != 0) {
        buffer[0] = '\0';
        return 0;
    }
    return unpackUsbDeviceId(buffer);
}

void makeUsbDeviceUri(const char *deviceId, char *makeModel, size_t makeModelSize, char *uri,
                      size_t uriSize) {
    makeModelText(deviceId, makeModel, makeModelSize);

    char serial[backend::kUsbTextBytes] = "";
    const char *serialField = idField(deviceId, "SERN:", "SERIALNUMBER:");
    if (serialField != nullptr) {
        boundedCopy(serial, serialField, sizeof serial);
        // The serial ends at its ';' like the other fields.
        cutAtSemicolon(serial);
    }

    boundedCopy(uri, backend::kUsbSearchPrefix, uriSize);
    appendUriPath(makeModel, uri, uriSize);
    // Without a serial no query is added, so two such printers of one make and model build the
    // same URI and the lower-numbered one is opened.
    if (serial[0] != '\0') {
        boundedAppend(uri, backend::kUsbSerialQuery, uriSize);
        boundedAppend(uri, serial, uriSize);
    }
}

std::vector<UsbDeviceFound> findUsbDevices() {
    std::vector<UsbDeviceFound> found;
    const char *pattern = usbDevicePattern();
    for (int n = 0; n < backend::kUsbDeviceCount; n++) {
        char path[backend::kUsbPathBytes];
        char deviceId[backend::kDeviceIdBytes];
        int fd = openNumberedDevice(pattern, n, path, deviceId);
        // The descriptor is closed at once; only the path, whether it opened and the ID are kept.
        if (fd >= 0) close(fd);
        UsbDeviceFound device;
        device.number = n;
        device.path = path;
        device.opened = fd >= 0;
        // An empty ID, from a failed open or a printer that gave none, leaves deviceId and
        // makeModel empty.
        if (deviceId[0] != '\0') {
            char makeModel[backend::kUsbTextBytes];
            char uri[backend::kUsbTextBytes];
            makeUsbDeviceUri(deviceId, makeModel, sizeof makeModel, uri, sizeof uri);
            device.deviceId = deviceId;
            device.makeModel = discoveryText(makeModel);
        }
        found.push_back(device);
    }
    return found;
}

int listUsbDevices() {
    for (const UsbDeviceFound &device : findUsbDevices()) {
        printf("direct %s:%s \"%s\" \"USB Printer #%d (Bidi support)\"\n", backend::kUsbProgram,
               device.path.c_str(), device.deviceId.empty() ? "Unknown" : device.makeModel.c_str(),
               device.number + 1);
    }
    // The count is fixed, whatever opened.
    return backend::kUsbDeviceCount;
}

int openUsbDevice(const char *uri) {
    if (strncmp(uri, backend::kUsbDirectPrefix, strlen(backend::kUsbDirectPrefix)) == 0) {
        // The path starts after the scheme, e.g. "echousb:/dev/usb/lp0" opens "/dev/usb/lp0".
        return open(uri + backend::kUsbSchemeLength, O_RDWR | O_EXCL);
    }
    if (strncmp(uri, backend::kUsbSearchPrefix, strlen(backend::kUsbSearchPrefix)) == 0) {
        const char *pattern = usbDevicePattern();
        for (int n = 0; n < backend::kUsbDeviceCount; n++) {
            char path[backend::kUsbPathBytes];
            char deviceId[backend::kDeviceIdBytes];
            int fd = openNumberedDevice(pattern, n, path, deviceId);
            // Only an opened device has an ID, so a match returns an open descriptor that the
            // caller then owns; others are closed.
            if (deviceId[0] != '\0') {
                char makeModel[backend::kUsbTextBytes];
                char built[backend::kUsbTextBytes];
                makeUsbDeviceUri(deviceId, makeModel, sizeof makeModel, built, sizeof built);
                if (strcmp(built, uri) == 0) {
                    fprintf(stderr, "DEBUG: Printer using device file \"%s\"...\n", path);
                    return fd;
                }
            }
            if (fd >= 0) close(fd);
        }
    }
    errno = ENODEV;
    return -1;
}
