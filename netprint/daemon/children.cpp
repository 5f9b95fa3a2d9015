#include "netprint/daemon/children.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"

namespace {

// The spool root's path without its final slash, so that lstat sees a
// symbolic link there instead of what it points to.
void spool_root_path(char *out, std::size_t size) {
    std::snprintf(out, size, "%s", netprint::kSpoolRoot);
    std::size_t len = std::strlen(out);
    if (len > 1 && out[len - 1] == '/') out[len - 1] = '\0';
}

// 0 when the spool root is a directory or has been created as one, else -1.
int check_spool_root() {
    char root[netprint::kPathSize];
    spool_root_path(root, sizeof root);
    struct stat st;
    if (lstat(root, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
    if (errno != ENOENT || mkdir(root, netprint::kSpoolDirMode) != 0) return -1;
    // The umask must not narrow the mode that other accounts rely on.
    chmod(root, netprint::kSpoolDirMode);
    return 0;
}

void start_output(const char *printer) {
    if (fork() != 0) return;   // a failed fork leaves this printer without one
    char *argv[] = {const_cast<char *>(netprint::kOutputProgram), const_cast<char *>(printer),
                    nullptr};
    exec_program(netprint::kOutputProgram, argv);
}

}  // namespace

int start_outputs() {
    if (check_spool_root() != 0) return -1;
    const PrinterTable *table = nullptr;
    int count = conf_read_all(netprint::kConfPath, &table);
    for (int i = 0; i < count; ++i) start_output(table->entries[i].name.c_str());
    return 0;
}

int start_spool_handler(int connection) {
    if (fork() != 0) return 0;
    dup2(connection, STDIN_FILENO);
    dup2(connection, STDOUT_FILENO);
    // A connection that already sits at 0 or 1 is the copy that must stay.
    if (connection > STDOUT_FILENO) {
        fcntl(connection, F_SETFD, fcntl(connection, F_GETFD) | FD_CLOEXEC);
    }
    char *argv[] = {const_cast<char *>(netprint::kSpoolProgram), nullptr};
    exec_program(netprint::kSpoolProgram, argv);
}

int start_status_handler(int connection) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", connection);
    if (fork() != 0) return 0;
    char *argv[] = {const_cast<char *>(netprint::kStatusProgram),
                    const_cast<char *>(netprint::kStatusFdOption), number, nullptr};
    exec_program(netprint::kStatusProgram, argv);
}

void exec_program(const char *name, char *const argv[]) {
    execvp(name, argv);
    char local[netprint::kPathSize];
    if (std::snprintf(local, sizeof local, "./%s", name) < static_cast<int>(sizeof local)) {
        execv(local, argv);
    }
    _exit(255);
}
