/*
 * Finds parallel ports by number, each by probing its naming's device file and the kernel's
 * autoprobe files, and reads make and model from the autoprobe text. findParallelPorts asks
 * probePrefix and openAutoprobe for each number, and listParallelPorts prints what it finds.
 * parallelDevicePath and openParallelPort serve the print job.
 */
#include "backend/parallel/parallelPort.h"

#include <cups/http.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include "backend/common/backendConstants.h"
#include "backend/common/boundedText.h"

namespace {

// The prefix of port n's device path, from the first naming probe whose file
// opens; null when none does.
const char *probePrefix(int n) {
    // Namings are tried in table order, so the first whose probe opens decides the prefix even
    // when a later one would open too.
    for (const backend::ParallelNaming &naming : backend::kParallelNamings) {
        char path[backend::kUriPartBytes];
        snprintf(path, sizeof path, naming.probe, n);
        int fd = open(path, O_WRONLY);
        if (fd >= 0) {
            close(fd);
            return naming.prefix;
        }
    }
    return nullptr;
}

FILE *openAutoprobe(int n) {
    // The first pattern whose file opens wins; the caller reads and closes it.
    for (const char *pattern : backend::kAutoprobePatterns) {
        char path[backend::kUriPartBytes];
        snprintf(path, sizeof path, pattern, n);
        FILE *file = fopen(path, "r");
        if (file != nullptr) return file;
    }
    return nullptr;
}

// Takes key's value from line into field unless the line lacks the key or
// the value says Unknown. Returns whether the line had the key.
bool takeField(const char *line, const char *key, std::string *field) {
    size_t keyLength = strlen(key);
    if (strncmp(line, key, keyLength) != 0) return false;
    const char *value = line + keyLength;
    // A value beginning "Unknown" leaves field as it was, so the default "Unknown" or an earlier
    // line's value stays.
    if (strncmp(value, "Unknown", 7) == 0) return false;
    char kept[backend::kParallelFieldBytes];
    boundedCopy(kept, value, sizeof kept);
    *field = kept;
    return true;
}

}  // namespace

ParallelModel readAutoprobe(FILE *file) {
    ParallelModel found;
    char line[backend::kAutoprobeLineBytes];
    while (fgets(line, sizeof line, file) != nullptr) {
        // Cutting at the last ';' also drops the newline after it, e.g. "MODEL:abc;\n" leaves
        // "MODEL:abc"; a line without ';' loses only its newline.
        char *end = strrchr(line, ';');
        if (end == nullptr) end = strrchr(line, '\n');
        if (end != nullptr) *end = '\0';
        // MANUFACTURER: is tried only when the line gives no usable MODEL: value.
        if (!takeField(line, "MODEL:", &found.model)) takeField(line, "MANUFACTURER:", &found.manufacturer);
    }
    return found;
}

std::vector<ParallelPortFound> findParallelPorts() {
    std::vector<ParallelPortFound> found;
    for (int n = 0; n < backend::kParallelPortCount; n++) {
        const char *prefix = probePrefix(n);
        FILE *autoprobe = openAutoprobe(n);
        // A number is skipped only when neither its device file nor an autoprobe file opens.
        if (autoprobe == nullptr && prefix == nullptr) continue;
        ParallelPortFound port;
        port.number = n;
        if (autoprobe == nullptr) {
            port.path = std::string(prefix) + std::to_string(n);
            port.makeModel = "Unknown";
            found.push_back(port);
            continue;
        }
        ParallelModel model = readAutoprobe(autoprobe);
        fclose(autoprobe);
        // An autoprobe file without an opening device file still lists the port, under
        // kParallelUnknownPrefix.
        if (prefix == nullptr) prefix = backend::kParallelUnknownPrefix;
        port.path = std::string(prefix) + std::to_string(n);
        port.makeModel = discoveryText(model.model.c_str());
        // Each part goes through discoveryText on its own; manufacturer A and model B give "A B",
        // without a manufacturer only B.
        if (!model.manufacturer.empty())
            port.makeModel = discoveryText(model.manufacturer.c_str()) + " " + port.makeModel;
        port.probed = true;
        found.push_back(port);
    }
    return found;
}

int listParallelPorts() {
    int lines = 0;
    for (const ParallelPortFound &port : findParallelPorts()) {
        // The shown number counts from 1, so port 0 is "#1".
        printf("direct %s:%s \"%s\" \"Parallel Port #%d\"\n", backend::kParallelProgram, port.path.c_str(),
               port.makeModel.c_str(), port.number + 1);
        lines++;
    }
    return lines;
}

std::string parallelDevicePath(const char *uri) {
    char scheme[backend::kUriPartBytes], user[backend::kUriPartBytes], host[backend::kUriPartBytes];
    char resource[backend::kUriPartBytes] = "";
    int port = 0;
    // What httpSeparate does, with every buffer's size passed.
    httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                    &port, resource, sizeof resource);
    // Drops any query, e.g. resource "/dev/lp0?x=1" becomes "/dev/lp0".
    resource[strcspn(resource, "?")] = '\0';
    return resource;
}

int openParallelPort(const char *path) { return open(path, O_WRONLY | O_EXCL); }
