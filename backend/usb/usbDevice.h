// USB printer-class devices for echousb: the device-file naming scheme, the
// printers' IEEE 1284 device IDs, the device-discovery listing and the
// opening of the device a device URI names.
//
// Device URIs:
//   echousb:/dev/usb/lp0                      a device file, opened directly
//   echousb://HP/Color%20Writer%204?serial=X1 the printer whose device ID
//                                             builds this URI
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Returns the device-file pattern (a printf format taking the device number
// 0 to 15): "/dev/usb/lp%d" when /dev/usb/lp0 exists, else
// "/dev/usb/usblp%d" when /dev/usb/usblp0 exists, else "/dev/usblp%d".
const char *usbDevicePattern();

// Reads the device ID of the printer on deviceFd into buffer (1024 bytes) as
// NUL-terminated text. Returns its length, 0 (buffer empty) when the
// printer gave none.
int readUsbDeviceId(int deviceFd, char *buffer);

// Turns the reply of the device-ID request in buffer (1024 bytes) into the
// ID text at the start of buffer, NUL-terminated. Returns its length.
//
// Reply layout:
//   bytes 0-1   length of the ID text, big-endian (some printers send it
//               little-endian: used when big-endian reads above 1022;
//               above 1022 both ways, 1022 is used)
//   bytes 2-    ID text, "KEY:value;" pairs
int unpackUsbDeviceId(char *buffer);

// Builds the make-and-model text (from DES:/DESCRIPTION:, with a leading
// "Hewlett-Packard " shortened to "HP ", else MANUFACTURER:/MFG: and
// MODEL:/MDL:, else "Unknown") and the search-form URI of the printer:
// "echousb://", the make and model with its first space as "/" and further
// spaces as "%20", and "?serial=" with SERN:/SERIALNUMBER: when there is one.
// Every copy is bounded by the given sizes.
void makeUsbDeviceUri(const char *deviceId, char *makeModel, size_t makeModelSize, char *uri, size_t uriSize);

// One of the 16 device files, as the discovery finds it.
struct UsbDeviceFound {
    int number = 0;         // 0 to 15
    std::string path;       // the device file
    bool opened = false;    // it could be opened
    std::string deviceId;   // the printer's IEEE 1284 device ID; empty when none
    std::string makeModel;  // make and model from the ID, fit for a discovery line
};

// Looks at each of the 16 device files (opened read-write and exclusive,
// closed again at once). Returns all 16, in number order.
std::vector<UsbDeviceFound> findUsbDevices();

// Prints the device-discovery line of each of the 16 device files on
// standard output, with the printer's make and model, or "Unknown" when the
// file cannot be opened or gives no ID. Returns 16.
int listUsbDevices();

// Opens the device a URI names, read-write and exclusive: the device file of
// "echousb:/dev/...", or for "echousb://..." the first device whose ID
// builds exactly that URI. Returns the descriptor, or -1 with errno from the
// direct open, or ENODEV when no device matches or the URI has neither form.
int openUsbDevice(const char *uri);
