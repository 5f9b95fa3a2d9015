#include "filter/spool.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "filter/constants.h"
#include "filter/feature_capture.h"
#include "filter/file_io.h"

using filter::kBlockSize;

namespace {

// Next occurrence of c at or after from, or end when there is none. found
// is the previous answer (nullptr before the first search), reused while it
// is not behind from, so that each byte is searched at most once for c.
const char *next_of(char c, const char *found, const char *from, const char *end) {
    if (found != nullptr && found >= from) return found;
    const void *hit = memchr(from, c, static_cast<size_t>(end - from));
    return hit == nullptr ? end : static_cast<const char *>(hit);
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Examines the complete lines of one block. Line assembly starts afresh
// with every block: bytes after the block's last terminator belong to no
// examined line, and a line that fills the whole block is not examined.
// Only a line that begins with '%' or '<' can capture anything, so the
// block is searched for those bytes at line starts instead of being cut
// into every line. The same search finds the page comments for pages,
// which follows lines across blocks as they really run.
void examine_block(FeatureCapture &captured, PageCount *pages, const char *block, size_t size) {
    const char *end = block + size;
    const char *percent = nullptr, *angle = nullptr, *lf = nullptr, *cr = nullptr;
    const char *from = block;
    if (pages != nullptr) page_count_block(*pages, block, size);
    while (from < end) {
        percent = next_of('%', percent, from, end);
        angle = next_of('<', angle, from, end);
        const char *start = std::min(percent, angle);
        if (start == end) break;
        from = start + 1;
        if (start != block && !is_line_end(start[-1])) continue;
        if (pages != nullptr && *start == '%' && (start != block || pages->at_line_start)) {
            page_count_line(*pages, start, end);
        }
        lf = next_of('\n', lf, start, end);
        cr = next_of('\r', cr, start, end);
        const char *term = std::min(lf, cr);
        if (term == end) break;  // the block's last line is not complete
        size_t length = static_cast<size_t>(term - start) + 1;
        if (length < kBlockSize) examine_line(captured, std::string_view(start, length));
        from = term + 1;
    }
    if (pages != nullptr) page_count_block_end(*pages, block, size);
}

// Creates the spool file new and for its owner only (mkostemps opens with
// O_CREAT | O_EXCL and mode 0600, so nothing that exists is reused or
// followed) under a unique name, which it leaves in path. Returns the
// descriptor, or -1 with errno set (ENAMETOOLONG for a directory whose path
// does not fit).
int create_spool_file(char *path, size_t path_size) {
    const char *dir = getenv(filter::kSpoolDirVariable);
    if (dir == nullptr || *dir == '\0') dir = filter::kSpoolDirDefault;
    int length = snprintf(path, path_size, "%s/%s", dir, filter::kSpoolNameTemplate);
    if (length < 0 || static_cast<size_t>(length) >= path_size) {
        if (path_size > 0) path[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkostemps(path, filter::kSpoolNameSuffixLength, O_CLOEXEC);
}

}  // namespace

ParamList spool_input(int &fd, char *path, size_t path_size, PageCount *pages) {
    FeatureCapture captured;
    int input = fd;
    fd = -1;
    // The name goes again at once: the descriptor keeps the job, so no way
    // of ending, not even a scheduler's SIGTERM in the middle of a long job,
    // leaves it behind.
    int spool = create_spool_file(path, path_size);
    if (spool >= 0) unlink(path);
    char *block = nullptr;
    if (spool >= 0) block = alloc_io_buffer(kBlockSize);
    bool failed = (spool < 0 || block == nullptr);

    while (!failed) {
        ssize_t count = read_some(input, block, kBlockSize);
        if (count <= 0) break;  // a read error ends the job where it stopped
        examine_block(captured, pages, block, static_cast<size_t>(count));
        failed = write_all(spool, block, static_cast<size_t>(count)) < 0;
    }
    if (!failed) failed = lseek(spool, 0, SEEK_SET) < 0;

    int saved_errno = errno;
    free(block);
    if (input != 0) close(input);
    if (failed) {
        param_list_free(captured.list);
        if (spool >= 0) close(spool);
        errno = saved_errno;
        return nullptr;
    }
    fd = spool;
    return captured.list;
}
