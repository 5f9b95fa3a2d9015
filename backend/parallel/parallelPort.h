// Parallel ports for echoparallel: the device-discovery listing of ports 0
// to 3 (make and model from the kernel's parport autoprobe files) and the
// device path of a device URI such as echoparallel:/dev/lp0?x=1.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// A port the discovery lists.
struct ParallelPortFound {
    int number = 0;         // 0 to 3
    std::string path;       // the device path: the naming prefix and the number
    std::string makeModel;  // from the autoprobe file, or "Unknown"
    bool probed = false;    // the make and model came from an autoprobe file
};

// Each port that has an autoprobe file or whose device file opens, in
// number order.
std::vector<ParallelPortFound> findParallelPorts();

// Prints one device-discovery line per port that has an autoprobe file or
// whose device file opens, on standard output. Returns the line count.
int listParallelPorts();

// Make and model read from an autoprobe file.
struct ParallelModel {
    std::string manufacturer;  // empty when the file names none
    std::string model = "Unknown";
};

// Reads an autoprobe file: "KEY:value;" lines, of which MODEL: and
// MANUFACTURER: are taken (at most 255 characters each; a later line
// replaces an earlier one) unless the value starts with "Unknown".
ParallelModel readAutoprobe(FILE *file);

// Returns the device path of a device URI: its resource part, cut at the
// first '?'.
std::string parallelDevicePath(const char *uri);

// Opens a parallel port's device file write-only and exclusive. Returns the
// descriptor, or -1 with errno set.
int openParallelPort(const char *path);
