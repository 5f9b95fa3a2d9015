#include "netprint/spool/ipp_reply.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netprint/common/conf.h"
#include "netprint/common/conf_served.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/http_date.h"
#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "netprint/spool/deadline.h"
#include "netprint/spool/ipp_request.h"
#include "netprint/spool/request_log.h"

namespace {

struct StatusEntry {
    int code;
    const char *message;
};

constexpr StatusEntry kStatusTable[] = {
    {0x0000, "successful-ok"},
    {0x0001, "successful-ok-ignored-or-substituted-attributes"},
    {0x0002, "successful-ok-conflicting-attributes"},
    {0x0400, "client-error-bad-request"},
    {0x0401, "client-error-forbidden"},
    {0x0404, "client-error-not-possible"},
    {0x0406, "client-error-not-found"},
    {0x0500, "server-error-internal-error"},
    {0x0501, "server-error-operation-not-supported"},
    {0x0502, "server-error-service-unavailable"},
    {0x0504, "server-error-device-error"},
    {0x0505, "server-error-temporary-error"},
    {0x0506, "server-error-not-accepting-jobs"},
    {0x0507, "server-error-busy"},
    {0x0508, "server-error-job-canceled"},
};

AttributeTable g_response_table = {{
    {kTagOperation,
     {
         {0x47, "attributes-charset", -1, {}},
         {0x48, "attributes-natural-language", -1, {}},
         {0x45, "printer-uri", -1, {}},
         {0x41, "status-message", -1, {}},
         {kTagEnd, "", -1, {}},
     }},
    {kTagJob,
     {
         {0x21, "job-id", -1, {}},
         {0x45, "job-uri", -1, {}},
         {0x23, "job-state", -1, {}},
         {kTagEnd, "", -1, {}},
     }},
    {kTagPrinter,
     {
         {0x33, "copies-supported", -1, {}},
         {0x47, "charset-supported", -1, {}},
         {0x23, "printer-state", -1, {}},
         {0x44, "printer-state-reasons", -1, {}},
         {0x22, "printer-is-accepting-jobs", -1, {}},
         {0x49, "document-format-supported", -1, {}},
         {kTagEnd, "", -1, {}},
     }},
    {kTagEnd, {}},
}};

// Fixed printer values, big-endian.
constexpr unsigned char kCopiesRange[] = {0, 0, 0, 1, 0, 0, 0x27, 0x0F};  // 1..9999
constexpr unsigned char kPrinterIdle[] = {0, 0, 0, 3};
constexpr unsigned char kTrue[] = {0x01};

struct FixedValue {
    const char *name;
    const void *value;
    int length;
};

int text_length(const char *text) { return static_cast<int>(std::strlen(text)); }

void set_text(const char *name, const char *text) {
    attr_table_set(g_response_table, name, text_length(text), text);
}

void set_printer_values() {
    static const FixedValue kPrinterValues[] = {
        {"copies-supported", kCopiesRange, sizeof kCopiesRange},
        {"printer-state", kPrinterIdle, sizeof kPrinterIdle},
        {"printer-state-reasons", "none", 4},
        {"printer-is-accepting-jobs", kTrue, sizeof kTrue},
        {"document-format-supported", "application/octet-stream", 24},
    };
    for (const FixedValue &v : kPrinterValues) {
        attr_table_set(g_response_table, v.name, v.length, v.value);
    }
}

// Reads the rest of the request body and drops it. 0, or -1 when it cannot
// be read to its end.
int skip_body(ConnReader &r) {
    unsigned char block[netprint::kIntakeBlockSize];
    long n;
    while ((n = reader_read_body(r, block, sizeof block)) > 0) body_data(static_cast<std::size_t>(n));
    body_rate_stop();
    return n == 0 ? 0 : -1;
}

enum class CopyResult { kCopied, kInputFailed, kWriteFailed, kNoRoom };

// Copies the rest of the request body to the document `fd` in `dir`, each
// block written as it was read. A document that eats into the spool's
// reserve is given up at once rather than once it is whole.
CopyResult copy_document(ConnReader &r, const SpoolDir &dir, int fd) {
    unsigned char block[netprint::kIntakeBlockSize];
    for (;;) {
        long n = reader_read_body(r, block, sizeof block);
        if (n <= 0) {
            // Syncing and listing are the spool's time, not the client's.
            body_rate_stop();
            return n == 0 ? CopyResult::kCopied : CopyResult::kInputFailed;
        }
        body_data(static_cast<std::size_t>(n));
        if (netprint::write_all(fd, block, static_cast<std::size_t>(n)) != 0) {
            return errno == ENOSPC || errno == EDQUOT ? CopyResult::kNoRoom : CopyResult::kWriteFailed;
        }
        if (!spool_has_room(dir, 0)) return CopyResult::kNoRoom;
    }
}

// A Print-Job that cannot be stored: the rest of its document is read, so
// that the client, still sending, gets to read the answer; `status` then
// answers it. -1, with *reply set to `status`, or to -1 when the rest
// cannot be read and nobody is left to answer.
int refuse_job(ConnReader &r, int status, int *reply) {
    *reply = skip_body(r) == 0 ? status : -1;
    return -1;
}

// The answer to a job list that cannot be used, from errno: its lock held
// past the wait is busy (the client tries again), anything else an
// internal error.
int list_fault_status() { return errno == EWOULDBLOCK ? kStatusBusy : kStatusInternalError; }

// A connection that stays silent this long is given up, wherever in a
// request it stands; one that takes no reply bytes for kSendTimeoutSeconds
// too, its send buffer held to kReplyBufferSize. Only sockets have the
// limits.
void set_idle_limits(int in, int out) {
    timeval limit = {netprint::kIdleLimitSeconds, 0};
    setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    timeval send_limit = {netprint::kSendTimeoutSeconds, 0};
    setsockopt(out, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    int buffer = netprint::kReplyBufferSize;
    setsockopt(out, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

long long monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec);
}

// Holds a TCP connection's reply lines back until the whole reply is
// written, so they leave in one segment instead of waiting on the peer's
// delayed acknowledgement. Other descriptors ignore it.
void set_cork(int out, int on) { setsockopt(out, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

// One write of a reply, which must take all of `text` (each write waits at
// most the send time-out) and end before `until` (monotonic seconds).
int write_text(int out, const char *text, std::size_t len, long long until) {
    ssize_t n = write(out, text, len);
    return n == static_cast<ssize_t>(len) && monotonic_seconds() <= until ? 0 : -1;
}

// The reply of send_reply, written line by line; with `closing`, it tells
// the client that the connection ends after it.
int write_reply(int out, int operation, int status, bool closing) {
    const char *text = status_text(status);
    if (!text) {
        status = kStatusInternalError;
        text = status_text(status);
    }
    // IPP response header, big-endian:
    //   version-number (2, the request's) | status-code (2)
    //   | request-id (4, the request's) | attribute groups | end tag 0x03
    MessageBuffer &msg = message_buffer();
    msg.data[2] = static_cast<unsigned char>(status >> 8);
    msg.data[3] = static_cast<unsigned char>(status);
    msg.length = netprint::kIppHeaderSize;

    set_text("status-message", text);
    set_text("attributes-charset", "utf-8");
    set_text("charset-supported", "utf-8");
    set_text("attributes-natural-language", "en");
    attr_table_encode_group(g_response_table, kTagOperation, msg);
    if (operation == kOpGetPrinterAttributes) {
        set_printer_values();
        attr_table_encode_group(g_response_table, kTagPrinter, msg);
    }
    attr_table_encode_group(g_response_table, kTagEnd, msg);

    char line[netprint::kReplyLineSize];
    const char *date = netprint::http_date(time(nullptr));
    static constexpr char kStatusLine[] = "HTTP/1.1 200 OK\r\n";
    static constexpr char kTypeLine[] = "Content-Type: application/ipp\r\n";
    static constexpr char kCloseLine[] = "Connection: close\r\n";
    // A client that takes the reply a byte at a time still has it done
    // within twice the send time-out.
    long long until = monotonic_seconds() + 2LL * netprint::kSendTimeoutSeconds;
    if (write_text(out, kStatusLine, sizeof kStatusLine - 1, until) != 0) return -1;
    int n = std::snprintf(line, sizeof line, "Date: %s\r\n", date);
    if (write_text(out, line, static_cast<std::size_t>(n), until) != 0) return -1;
    if (write_text(out, kTypeLine, sizeof kTypeLine - 1, until) != 0) return -1;
    if (closing && write_text(out, kCloseLine, sizeof kCloseLine - 1, until) != 0) return -1;
    n = std::snprintf(line, sizeof line, "Content-Length: %d\r\n\r\n", static_cast<int>(msg.length));
    if (write_text(out, line, static_cast<std::size_t>(n), until) != 0) return -1;
    return write_text(out, reinterpret_cast<const char *>(msg.data), msg.length, until);
}

}  // namespace

const AttributeTable &response_table() { return g_response_table; }

const char *status_text(int status) {
    for (const StatusEntry &s : kStatusTable) {
        if (s.code == status) return s.message;
    }
    return nullptr;
}

int print_job(int in, int remaining, int *reply) {
    *reply = -1;
    if (remaining < 0) return -1;
    ConnReader &r = conn_reader();
    if (r.fd != in) reader_begin(r, in);
    const PrinterEntry *entry = nullptr;
    int found = conf_find_printer(conf_lookup_path(), printer_name(), &entry);
    if (found != 1 || entry->kind != kPrinterPathEntry) {
        request_log_cause(found < 0    ? "the printer configuration cannot be read"
                          : found == 0 ? "no such printer is configured"
                                       : "the printer is a CUPS queue, which takes no network jobs");
        return refuse_job(r, kStatusNotFound, reply);
    }
    SpoolDir dir;
    if (spool_open(printer_name(), &dir) != 0) {
        request_log_cause("the printer's spool directory cannot be used");
        return refuse_job(r, kStatusInternalError, reply);
    }
    // Refused before a byte is stored: a printer with its fill of waiting
    // jobs, or a document the spool has no room for (its size is known
    // here unless it comes chunked).
    int waiting = joblist_count(dir);
    if (waiting < 0) {
        int status = list_fault_status();
        request_log_cause(status == kStatusBusy ? "the job list's lock is held too long"
                                                : "the job list cannot be read");
        return refuse_job(r, status, reply);
    }
    if (waiting >= netprint::kMaxWaitingJobs) {
        request_log_cause("the printer has its fill of waiting jobs");
        return refuse_job(r, kStatusBusy, reply);
    }
    if (!spool_has_room(dir, static_cast<unsigned long long>(remaining))) {
        request_log_cause("the document would eat into the spool's reserve of free space");
        return refuse_job(r, kStatusBusy, reply);
    }
    const char *path = nullptr;
    netprint::Fd fd(spool_create_document(dir, &path));
    if (fd.get() < 0) {
        request_log_cause("no document file can be made");
        return refuse_job(r, kStatusInternalError, reply);
    }
    char document[netprint::kPathSize];
    std::snprintf(document, sizeof document, "%s", path);

    int locked;
    do locked = flock(fd.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    CopyResult copied = CopyResult::kWriteFailed;
    if (locked == 0) {
        copied = copy_document(r, dir, fd.get());
        flock(fd.get(), LOCK_UN);
    }
    // successful-ok promises a job that outlasts a power cut: the data and
    // the document's entry reach the disk before the list names it.
    if (copied == CopyResult::kCopied && spool_sync_document(dir, fd.get()) != 0) {
        copied = CopyResult::kWriteFailed;
    }
    // A write error may only show when the file is closed.
    if (close(fd.release()) != 0 && copied == CopyResult::kCopied) copied = CopyResult::kWriteFailed;
    if (copied == CopyResult::kCopied && !spool_has_room(dir, 0)) copied = CopyResult::kNoRoom;
    // A document that is not listed would never be printed nor removed.
    if (copied != CopyResult::kCopied) {
        spool_discard_document(dir, document);
        if (copied == CopyResult::kInputFailed) return -1;
        request_log_cause(copied == CopyResult::kNoRoom ? "the spool ran short of free space"
                                                        : "the document could not be written");
        return refuse_job(r, copied == CopyResult::kNoRoom ? kStatusBusy : kStatusInternalError, reply);
    }
    bool full = false;
    if (joblist_append(dir, document, &full) != 0) {
        int status = full ? kStatusBusy : list_fault_status();
        spool_discard_document(dir, document);
        request_log_cause(full                    ? "the printer has its fill of waiting jobs"
                          : status == kStatusBusy ? "the job list's lock is held too long"
                                                  : "the job list cannot be written");
        *reply = status;
        return -1;
    }
    request_log_document(document);
    *reply = kStatusOk;
    return 0;
}

int send_reply(int out, int operation, int status, bool closing) {
    set_cork(out, 1);
    int result = write_reply(out, operation, status, closing);
    set_cork(out, 0);
    return result;
}

namespace {

// A body that fell below the minimum rate: the client, still there, is
// told to try again, on a new connection; -1.
int refuse_slow_body(int out, int operation) {
    log_request_dropped(operation, "request data too slow; answered busy");
    send_reply(out, operation, kStatusBusy, true);
    return -1;
}

}  // namespace

int serve_requests(int in, int out) {
    set_idle_limits(in, out);
    request_log_peer(in);
    ConnReader &reader = conn_reader();
    for (;;) {
        if (deadline_start(in) != 0) return -1;
        int content_length = http_read_request_header(in, out);
        if (content_length < 0) {
            deadline_stop();
            if (deadline_passed()) log_request_dropped(-1, "request header not complete in time");
            return -1;
        }
        bool chunked = reader_chunked(reader);
        if (content_length == 0 && !chunked) continue;
        const unsigned char *header = message_buffer().data;
        int operation = (header[2] << 8) | header[3];
        // A chunked body runs to its last chunk; a Content-Length one has
        // `remaining` bytes after its IPP header.
        int remaining = chunked ? 0 : content_length - static_cast<int>(netprint::kIppHeaderSize);
        // A body of the IPP header alone has no attribute section, however
        // it is framed.
        bool attributes = remaining != 0;
        if (chunked) {
            int ended = reader_body_ended(reader);
            if (ended < 0) return -1;
            attributes = ended == 0;
        }
        int consumed = 0;
        if (attributes) {
            consumed = ipp_read_attributes(in);
            if (consumed < 0) {
                deadline_stop();
                log_request_dropped(operation, deadline_passed() ? "attributes not complete in time"
                                                                 : "attributes cut short");
                return -1;
            }
            remaining -= chunked ? 0 : consumed;
        }
        deadline_stop();
        if (!chunked) reader_set_length(reader, remaining > 0 ? static_cast<std::size_t>(remaining) : 0);
        if (chunked || remaining > 0) body_rate_start();
        if (operation != kOpPrintJob && skip_body(reader) != 0) {
            if (deadline_passed()) return refuse_slow_body(out, operation);
            log_request_dropped(operation, "request data cut short");
            return -1;
        }
        int status = kStatusOk;
        std::size_t stored = 0;
        if (operation == kOpPrintJob) {
            // A refused job whose body was read to its end leaves the
            // connection as a stored one does: the client can try again on
            // it (busy) or send its next request.
            if (print_job(in, remaining, &status) != 0) {
                if (status < 0) {
                    if (deadline_passed()) return refuse_slow_body(out, operation);
                    log_request_dropped(operation, "document not stored");
                    return -1;
                }
                log_request(operation, status, 0);
                if (send_reply(out, operation, status) != 0) return -1;
                continue;
            }
            // The document is the body after the IPP header and attributes.
            stored = chunked
                         ? reader.body_total - netprint::kIppHeaderSize - static_cast<std::size_t>(consumed)
                         : static_cast<std::size_t>(remaining);
        } else if (operation != kOpGetJobAttributes && operation != kOpGetPrinterAttributes) {
            status = kStatusNotSupported;
            request_log_cause("operation not supported");
        }
        log_request(operation, status, stored);
        if (send_reply(out, operation, status) != 0) return -1;
    }
}
