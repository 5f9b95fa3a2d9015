// Printer status text through the backend's parse and its STATE:/INFO:
// report to the scheduler, and into the queue's status log. Invariants:
// every report line is one the backend means to write ("STATE: none", one
// "STATE:+<keyword>" per entry, "INFO: " and one "INFO:" line of at most 1023
// characters), so no line break or quote from the printer ever starts a line
// of its own; the status log is written only inside its directory.
//
// Input: a queue name up to the first NUL byte, then the status text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/backendConstants.h"
#include "backend/common/bidiSession.h"
#include "backend/common/statusReport.h"
#include "fuzz/fuzzCheck.h"
#include "outside/bidiformat/bidiFormat.h"

namespace {

bool keywordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> all;
    size_t start = 0;
    size_t end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        all.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    FUZZ_CHECK(start == text.size());  // the report ends with a line end
    return all;
}

void checkReport(const std::string &report, int entries) {
    std::vector<std::string> all = lines(report);
    FUZZ_CHECK(all.size() >= 1 && all[0] == backend::kStateClearAll);
    size_t at = 1;
    for (; at < all.size() && all[at].rfind("STATE:+", 0) == 0; at++) {
        std::string_view keyword = std::string_view(all[at]).substr(7);
        FUZZ_CHECK(!keyword.empty());
        for (char c : keyword) FUZZ_CHECK(keywordChar(c));
    }
    FUZZ_CHECK(static_cast<int>(at - 1) == entries);
    if (at == all.size()) return;
    FUZZ_CHECK(all.size() == at + 2 && all[at] == "INFO: ");
    const std::string &info = all[at + 1];
    FUZZ_CHECK(info.rfind("INFO:", 0) == 0);
    FUZZ_CHECK(info.size() < static_cast<size_t>(backend::kInfoLineBytes));
    for (char c : info) FUZZ_CHECK(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The status log directory is a fixed path: only the sandbox's own.
    const char *sandbox = getenv("SUITE_SANDBOX");
    if (sandbox == nullptr || strcmp(sandbox, "1") != 0) {
        fprintf(stderr, "run this target inside tests/sandbox\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string queue(input.substr(0, nul));
    std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    BidiSession session;
    session.parser = newParser();
    session.statusText.assign(text.data(), text.size());
    session.statusLength = static_cast<int>(text.size());

    BidiStatusEntry *first = parseStatus(&session);
    int entries = 0;
    for (const BidiStatusEntry *entry = first; entry != nullptr; entry = entry->next) entries++;
    char *report = nullptr;
    size_t reportSize = 0;
    FILE *out = open_memstream(&report, &reportSize);
    FUZZ_CHECK(out != nullptr);
    reportStatus(first, out);
    fclose(out);
    checkReport(std::string(report, reportSize), entries);
    free(report);

    bool usable = !queue.empty() && queue.find('/') == std::string::npos && queue != "." && queue != "..";
    int written = writeStatusLog(&session, queue.c_str());
    if (!usable) FUZZ_CHECK(written == -1);
    if (written == 0) {
        std::string path = std::string(backend::kStatusLogDir) + "/" + queue;
        if (path.size() < static_cast<size_t>(backend::kLogPathBytes)) FUZZ_CHECK(remove(path.c_str()) == 0);
    }
    deleteParser(session.parser);
    session.parser = nullptr;
    return 0;
}
