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
        char *end = strrchr(line, ';');
        if (end == nullptr) end = strrchr(line, '\n');
        if (end != nullptr) *end = '\0';
        if (!takeField(line, "MODEL:", &found.model)) takeField(line, "MANUFACTURER:", &found.manufacturer);
    }
    return found;
}

int listParallelPorts() {
    int lines = 0;
    for (int n = 0; n < backend::kParallelPortCount; n++) {
        const char *prefix = probePrefix(n);
        FILE *autoprobe = openAutoprobe(n);
        if (autoprobe == nullptr) {
            if (prefix == nullptr) continue;
            printf("direct %s:%s%d \"Unknown\" \"Parallel Port #%d\"\n", backend::kParallelProgram, prefix, n,
                   n + 1);
            lines++;
            continue;
        }
        ParallelModel found = readAutoprobe(autoprobe);
        fclose(autoprobe);
        if (prefix == nullptr) prefix = backend::kParallelUnknownPrefix;
        std::string model = discoveryText(found.model.c_str());
        if (!found.manufacturer.empty()) {
            printf("direct %s:%s%d \"%s %s\" \"Parallel Port #%d\"\n", backend::kParallelProgram, prefix, n,
                   discoveryText(found.manufacturer.c_str()).c_str(), model.c_str(), n + 1);
        } else {
            printf("direct %s:%s%d \"%s\" \"Parallel Port #%d\"\n", backend::kParallelProgram, prefix, n,
                   model.c_str(), n + 1);
        }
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
    resource[strcspn(resource, "?")] = '\0';
    return resource;
}

int openParallelPort(const char *path) { return open(path, O_WRONLY | O_EXCL); }
