/*
 * Keeps the log state of one connection in file-scope variables. The peer address is set once by
 * request_log_peer. A refusal cause and a stored document name are set while a request is served;
 * log_request reads them and then clears them. log_request and log_request_dropped each write one
 * line through log_message, naming the peer, the printer and the operation.
 */
#include "netprint/spool/request_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "netprint/common/log.h"
#include "netprint/spool/ipp_reply.h"
#include "netprint/spool/ipp_request.h"

namespace {

// Stays "local" when getpeername fails or the address family is neither AF_INET nor AF_INET6;
// INET6_ADDRSTRLEN holds the text of either family.
char g_peer[INET6_ADDRSTRLEN] = "local";
const char *g_cause = nullptr;
std::string g_document;

struct OperationName {
    int code;
    const char *name;
};

constexpr OperationName kOperations[] = {
    {kOpPrintJob, "Print-Job"},
    {kOpGetJobAttributes, "Get-Job-Attributes"},
    {kOpGetPrinterAttributes, "Get-Printer-Attributes"},
};

// An empty printer name is shown as "-", so the printer field of a line is never blank.
const char *shown_printer() { return printer_name()[0] ? printer_name() : "-"; }

}  // namespace

void request_log_peer(int fd) {
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return;
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr, g_peer, sizeof g_peer);
    } else if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr, g_peer, sizeof g_peer);
    }
}

const char *operation_name(int operation, char *buf, std::size_t size) {
    // Any negative code, such as -1, gives "request" without touching buf.
    if (operation < 0) return "request";
    for (const OperationName &op : kOperations) {
        if (op.code == operation) return op.name;
    }
    // An unlisted code such as 0x000b gives "operation 0x000b", written into the caller's buf.
    std::snprintf(buf, size, "operation 0x%04x", static_cast<unsigned>(operation));
    return buf;
}

void request_log_cause(const char *cause) { g_cause = cause; }

void request_log_document(const char *path) {
    const char *slash = std::strrchr(path, '/');
    g_document = std::string(printer_name()) + "/" + (slash ? slash + 1 : path);
}

void log_request(int operation, int status, std::size_t stored) {
    char buf[32];
    std::string end;
    if (!g_document.empty()) end = " as " + g_document;
    // When both a cause and a document are set, the cause replaces the " as ..." ending.
    if (g_cause) end = std::string(": ") + g_cause;
    // Status 0x0000 to 0x00ff logs at info level; 0x0400, for example, logs as a warning.
    log_message(status < 0x0100 ? LOG_INFO : LOG_WARNING, "%s %s %s status 0x%04x, %zu bytes stored%s",
                g_peer, shown_printer(), operation_name(operation, buf, sizeof buf),
                static_cast<unsigned>(status), stored, end.c_str());
    // Cleared so that a cause or document name reaches only the line of the request that set it.
    g_cause = nullptr;
    g_document.clear();
}

void log_request_dropped(int operation, const char *why) {
    char buf[32];
    log_message(LOG_WARNING, "%s %s %s: %s; connection closed without a reply", g_peer, shown_printer(),
                operation_name(operation, buf, sizeof buf), why);
}
