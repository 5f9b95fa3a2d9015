// The job list against a model of it. The input is a run of operations:
// jobs stored as quayd-spool stores them, lines written straight into the
// world-writable list by anyone, removals of a job, of any text, and of a
// job through another printer's list, and reads of the first job.
// Invariants: after every step the list holds exactly the model's lines, a
// document's file is there with its bytes unless a removal named it, and
// the first job is the model's first line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzzCheck.h"
#include "fuzz/netprint/spool_sandbox.h"
#include "netprint/common/constants.h"
#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"

namespace {

constexpr char kPrinter[] = "lp1";
constexpr char kOtherPrinter[] = "lp2";
constexpr size_t kTextMax = 96;  // one line piece is far longer
constexpr size_t kStepsMax = 64;

struct Document {
    std::string path;
    std::string bytes;
    bool removed = false;
};

struct Model {
    std::vector<Document> documents;
    std::vector<std::string> lines;
};

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    uint8_t byte() {
        if (left_ == 0) return 0;
        left_--;
        return *data_++;
    }
    // Printable text up to a NUL byte or the end, at most kTextMax long.
    std::string text() {
        std::string text;
        while (left_ > 0 && text.size() < kTextMax) {
            uint8_t c = byte();
            if (c == 0) break;
            text += static_cast<char>(c % 95 + 32);
        }
        return text;
    }

private:
    const uint8_t *data_;
    size_t left_;
};

std::string readFile(const std::string &path, bool *exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr) *exists = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string listPath(const char *printer) {
    return std::string(spool_dir(printer)) + "/" + netprint::kJobListName;
}

void dropLinesBeginning(Model &model, const std::string &text) {
    std::vector<std::string> kept;
    // An empty name stands for a blank line, not for every line.
    for (const std::string &line : model.lines)
        if (text.empty() ? !line.empty() : line.compare(0, text.size(), text) != 0) kept.push_back(line);
    model.lines = kept;
}

void storeJob(Model &model, Input &in) {
    const char *path = nullptr;
    int fd = spool_create_file(kPrinter, &path);
    FUZZ_CHECK(fd >= 0 && path != nullptr);
    Document document{path, in.text()};
    FUZZ_CHECK(write(fd, document.bytes.data(), document.bytes.size()) ==
               static_cast<ssize_t>(document.bytes.size()));
    close(fd);
    FUZZ_CHECK(spool_is_document(kPrinter, document.path.c_str()));
    FUZZ_CHECK(joblist_append(kPrinter, document.path.c_str()) == 0);
    model.lines.push_back(document.path);
    model.documents.push_back(document);
}

void writeLine(Model &model, Input &in) {
    std::string line = in.text();
    // Now and then a line that a stored job's path begins with.
    if (!model.documents.empty() && in.byte() % 4 == 0) {
        const std::string &path = model.documents[in.byte() % model.documents.size()].path;
        line = path.substr(0, in.byte() % (path.size() + 1)) + line;
    }
    int fd = open(listPath(kPrinter).c_str(), O_WRONLY | O_APPEND | O_CREAT, netprint::kSpoolFileMode);
    FUZZ_CHECK(fd >= 0);
    std::string text = line + "\n";
    FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    close(fd);
    model.lines.push_back(line);
}

void removeNamed(Model &model, const std::string &name, bool listed) {
    int result = joblist_remove(kPrinter, name.c_str());
    FUZZ_CHECK(result == (listed ? 0 : -1));
    if (result != 0) return;
    dropLinesBeginning(model, name);
    for (Document &document : model.documents)
        if (document.path == name) document.removed = true;
}

void checkState(const Model &model, bool listed) {
    std::string expected;
    for (const std::string &line : model.lines) expected += line + "\n";
    bool exists = false;
    std::string list = readFile(listPath(kPrinter), &exists);
    FUZZ_CHECK(exists == listed);
    FUZZ_CHECK(list == expected);
    for (const Document &document : model.documents) {
        struct stat st;
        bool present = stat(document.path.c_str(), &st) == 0;
        FUZZ_CHECK(present != document.removed);
        if (present) FUZZ_CHECK(readFile(document.path) == document.bytes);
    }
}

void checkFirst(const Model &model) {
    const char *first = joblist_first(kPrinter);
    if (model.lines.empty()) {
        FUZZ_CHECK(first == nullptr);
        return;
    }
    std::string line = model.lines.front();
    while (!line.empty() && iscntrl(static_cast<unsigned char>(line.back()))) line.pop_back();
    FUZZ_CHECK(first != nullptr && line == first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    clear_spool();
    Model model;
    bool listed = false;  // the list file exists
    Input in(data, size);
    for (size_t step = 0; step < kStepsMax && !in.empty(); step++) {
        switch (in.byte() % 6) {
            case 0:
                storeJob(model, in);
                listed = true;
                break;
            case 1:
                writeLine(model, in);
                listed = true;
                break;
            case 2:
                if (!model.documents.empty())
                    removeNamed(model, model.documents[in.byte() % model.documents.size()].path, listed);
                break;
            case 3:
                removeNamed(model, in.text(), listed);
                break;
            case 4:
                // A job of this printer named through another printer's list.
                if (!model.documents.empty()) {
                    const std::string &path = model.documents[in.byte() % model.documents.size()].path;
                    joblist_append(kOtherPrinter, path.c_str());
                    FUZZ_CHECK(joblist_remove(kOtherPrinter, path.c_str()) == 0);
                    FUZZ_CHECK(!spool_is_document(kOtherPrinter, path.c_str()));
                }
                break;
            case 5:
                checkFirst(model);
                break;
        }
        checkState(model, listed);
    }
    clear_spool();
    return 0;
}
