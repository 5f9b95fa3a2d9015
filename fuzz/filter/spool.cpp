// The filter's spool step, fed a job as the filter is (a descriptor opened
// read-only). Invariants: the spool copy is the job byte for byte, and the
// captured features equal those of an independent reading of the capture
// rules below, in the same order.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/constants.h"
#include "filter/spool.h"
#include "fuzz/fuzzCheck.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // oldest first

constexpr size_t kTokenMax = filter::kTokenSize - 1;

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool endsToken(char c) { return c == ' ' || c == '\t' || isLineEnd(c); }
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Captures a pair as the filter keeps it: not when it repeats the newest
// pair, nor once the capture's memory bound would be passed.
void capture(Pairs &pairs, const std::string &key, const std::string &value) {
    if (!pairs.empty() && pairs.back().first == key && pairs.back().second == value) return;
    size_t bytes = 0;
    for (const auto &p : pairs) {
        bytes += sizeof(ParamNode) + p.first.size() + 1 + p.second.size() + 1 + filter::kCaptureNodeOverhead;
    }
    if (bytes + sizeof(ParamNode) + key.size() + 1 + value.size() + 1 + filter::kCaptureNodeOverhead >
        filter::kCaptureLimit) {
        return;
    }
    pairs.emplace_back(key, value);
}

// "%%BeginFeature", separators, key, blanks, value.
void featureLine(std::string_view line, Pairs &pairs) {
    size_t at = 14;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == ':' || line[at] == '*'))
        at++;
    std::string key;
    while (at < line.size() && !endsToken(line[at]) && key.size() < kTokenMax) key += line[at++];
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    std::string value;
    while (at < line.size() && !endsToken(line[at]) && value.size() < kTokenMax) value += line[at++];
    // A key is kept as a C string: it ends at a NUL byte it holds.
    capture(pairs, key.c_str(), value);
}

// "<<" ... "/Name(value)" ... ">>setpagedevice".
void pageDeviceLine(std::string_view line, Pairs &pairs) {
    size_t end = line.size() - 1;  // the terminator
    size_t at = 2;
    for (;;) {
        while (at < end && line[at] != '/') at++;
        if (at >= end) return;
        at++;
        std::string name;
        while (at < end && isAlnum(line[at])) name += line[at++];
        if (name.size() > kTokenMax || at >= end || line[at] != '(') continue;
        at++;
        std::string value;
        while (at < line.size() && line[at] != ')' && !endsToken(line[at]) && value.size() <= kTokenMax)
            value += line[at++];
        if (value.size() > kTokenMax || at >= line.size() || line[at] != ')') continue;
        at++;
        capture(pairs, name == "ZVPageSizeName" ? "PageSize" : name, value);
    }
}

void examine(std::string_view line, Pairs &pairs) {
    if (line.substr(0, 14) == "%%BeginFeature") {
        featureLine(line, pairs);
        return;
    }
    const std::string_view tail = ">>setpagedevice";
    if (line.size() >= 2 + 0 && line.substr(0, 2) == "<<" && line.size() >= tail.size() + 1 &&
        line.substr(line.size() - 1 - tail.size(), tail.size()) == tail)
        pageDeviceLine(line, pairs);
}

// Lines are assembled afresh in every read block; a line filling the whole
// line buffer is not examined.
Pairs expectedPairs(std::string_view job) {
    Pairs pairs;
    for (size_t block = 0; block < job.size(); block += filter::kBlockSize) {
        std::string_view bytes = job.substr(block, filter::kBlockSize);
        size_t start = 0;
        for (size_t i = 0; i < bytes.size(); i++) {
            size_t length = i + 1 - start;
            if (length == filter::kBlockSize) {
                start = i + 1;
            } else if (isLineEnd(bytes[i])) {
                examine(bytes.substr(start, length), pairs);
                start = i + 1;
            }
        }
    }
    return pairs;
}

std::string readAll(int fd) {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MemoryFile job(data, size);
    int fd = open(job.path(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    char path[filter::kSpoolPathSize];
    ParamList captured = spool_input(fd, path, sizeof path);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(access(path, F_OK) != 0);  // the name is gone at once
    std::string copy = readAll(fd);
    close(fd);
    FUZZ_CHECK(copy == std::string_view(reinterpret_cast<const char *>(data), size));

    Pairs expected = expectedPairs(copy);
    FUZZ_CHECK(param_list_count(captured) == static_cast<int>(expected.size()));
    const ParamNode *node = captured;
    for (size_t i = expected.size(); i-- > 0; node = node->next) {
        FUZZ_CHECK(node->key == expected[i].first);
        FUZZ_CHECK(node->size == static_cast<int32_t>(expected[i].second.size() + 1));
        FUZZ_CHECK(std::string_view(node->value, static_cast<size_t>(node->size)) ==
                   std::string_view(expected[i].second.c_str(), expected[i].second.size() + 1));
    }
    param_list_free(captured);
    return 0;
}
