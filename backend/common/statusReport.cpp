#include "backend/common/statusReport.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/common/backendConstants.h"
#include "backend/common/bidiSession.h"
#include "outside/bidiformat/bidiFormat.h"

namespace {

// A queue name is one file name inside the log directory.
bool usableQueueName(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    if (strchr(name, '/') != nullptr) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Creates dir unless it exists. Another backend may create it at the same
// moment, so a directory that appears meanwhile counts as made.
int makeDirOnce(const char *dir) {
    struct stat info;
    if (stat(dir, &info) == 0) return 0;
    if (mkdir(dir, backend::kStatusLogDirMode) == 0) return 0;
    int error = errno;
    if (error == EEXIST && stat(dir, &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    errno = error;
    return -1;
}

}  // namespace

int mkDirP(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    mode_t savedMask = umask(0);
    std::string prefix(path);
    int rc = 0;
    for (size_t cut = 1; rc == 0 && cut <= prefix.size(); cut++) {
        if (cut < prefix.size() && prefix[cut] != '/') continue;
        rc = makeDirOnce(prefix.substr(0, cut).c_str());
    }
    if (rc < 0) {
        fprintf(stderr, "DEBUG: %s:mkdir %s failed: %s\n", "mkDirP", path, strerror(errno));
    }
    umask(savedMask);
    return rc;
}

int writeStatusLog(BidiSession *session, const char *queueName) {
    if (session == nullptr || !usableQueueName(queueName) || session->statusLogFailed) return -1;
    if (mkDirP(backend::kStatusLogDir) < 0) {
        session->statusLogFailed = true;
        return -1;
    }
    char path[backend::kLogPathBytes];
    snprintf(path, sizeof path, "%s/%s", backend::kStatusLogDir, queueName);
    FILE *log = fopen(path, "w");
    if (log == nullptr) {
        fprintf(stderr, "DEBUG: status log %s: %s\n", path, strerror(errno));
        session->statusLogFailed = true;
        return -1;
    }
    int rc = fputs(session->statusText.c_str(), log) < 0 ? -1 : 0;
    if (fclose(log) != 0) rc = -1;
    return rc;
}

BidiStatusEntry *parseStatus(BidiSession *session) {
    if (session == nullptr) return nullptr;
    if (parseParserFromBuff(session->parser, session->statusText.c_str(), session->statusLength) < 0) {
        return nullptr;
    }
    BidiStatusEntry *entry = fetchEntryFromParser(session->parser);
    if (entry == nullptr) return nullptr;
    return makeIPPInfo(entry);
}

void reportStatus(const BidiStatusEntry *first, FILE *out) {
    // The scheduler takes a reason list without a sign as the printer's whole
    // set, so reasons the printer no longer reports disappear (a bare
    // "STATE:" would be ignored); the entries are then added one by one.
    fprintf(out, "%s\n", backend::kStateClearAll);
    std::string info = backend::kInfoLinePrefix;
    bool anyMessage = false;
    for (const BidiStatusEntry *entry = first; entry != nullptr; entry = entry->next) {
        fprintf(out, "STATE:+%s\n", entry->printerState);
        // A long message is cut at the size of a piece; an empty one adds
        // nothing, not even a separator.
        std::string_view message(entry->message, strnlen(entry->message, backend::kInfoPieceBytes - 1));
        if (message.empty()) continue;
        size_t separator = anyMessage ? strlen(backend::kInfoSeparator) : 0;
        // The line, its line end and the terminator stay within the buffer; a
        // message that does not fit is left out, a shorter later one may fit.
        if (info.size() + separator + message.size() + 2 > static_cast<size_t>(backend::kInfoLineBytes))
            continue;
        if (anyMessage) info += backend::kInfoSeparator;
        info += message;
        anyMessage = true;
    }
    if (anyMessage) {
        fputs("INFO: \n", out);
        fprintf(out, "%s\n", info.c_str());
    }
}
