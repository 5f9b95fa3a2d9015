#include "filter/spool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "filter/constants.h"
#include "filter/feature_capture.h"
#include "filter/file_io.h"

using filter::kBlockSize;

namespace {

// Examines the complete lines of one block. Line assembly starts afresh
// with every block: bytes after the block's last terminator belong to no
// examined line, and a line that fills the whole block is not examined.
void examine_block(ParamList &captured, const char *block, size_t size) {
  const char *end = block + size;
  const char *line = block;
  // Next LF and CR at or after line, found once each and reused.
  const char *lf = static_cast<const char *>(memchr(line, '\n', size));
  const char *cr = static_cast<const char *>(memchr(line, '\r', size));
  while (lf != nullptr || cr != nullptr) {
    const char *term = (lf == nullptr) ? cr : (cr == nullptr || lf < cr) ? lf : cr;
    size_t length = static_cast<size_t>(term - line) + 1;
    if (length < kBlockSize) examine_line(captured, std::string_view(line, length));
    line = term + 1;
    if (lf == term) lf = static_cast<const char *>(memchr(line, '\n', end - line));
    if (cr == term) cr = static_cast<const char *>(memchr(line, '\r', end - line));
  }
}

}  // namespace

ParamList spool_input(int &fd, char *path, size_t path_size) {
  ParamList captured = nullptr;
  int input = fd;
  fd = -1;
  snprintf(path, path_size, filter::kSpoolPathFormat, static_cast<int>(getpid()));

  // Never reuse or follow what already has this name.
  int spool = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  char *block = nullptr;
  if (spool >= 0) block = alloc_io_buffer(kBlockSize);
  bool failed = (spool < 0 || block == nullptr);

  while (!failed) {
    ssize_t count = read_some(input, block, kBlockSize);
    if (count <= 0) break;  // a read error ends the job where it stopped
    examine_block(captured, block, static_cast<size_t>(count));
    failed = write_all(spool, block, static_cast<size_t>(count)) < 0;
  }
  if (!failed) failed = lseek(spool, 0, SEEK_SET) < 0;

  int saved_errno = errno;
  free(block);
  if (input != 0) close(input);
  if (failed) {
    param_list_free(captured);
    if (spool >= 0) {
      close(spool);
      unlink(path);
    }
    errno = saved_errno;
    return nullptr;
  }
  fd = spool;
  return captured;
}
