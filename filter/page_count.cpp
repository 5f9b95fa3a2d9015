/*
 * Counts "%%Page:" comments in a job that arrives in blocks split at any byte. page_count_block
 * finishes a line start left undecided by the previous block, page_count_line classifies each '%'
 * line from its first bytes, and page_count_block_end records whether the block ended on a line
 * break. PageCount carries the undecided prefix and the nesting depth between calls.
 */
#include "filter/page_count.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

enum class DscLine { kOther, kPage, kBeginDocument, kEndDocument, kUndecided };

struct DscComment {
    std::string_view text;
    DscLine kind;
};

constexpr DscComment kComments[] = {
    {filter::kDscPage, DscLine::kPage},
    {filter::kDscBeginDocument, DscLine::kBeginDocument},
    {filter::kDscEndDocument, DscLine::kEndDocument},
};

// What a line is, from its first bytes; kUndecided while they are the
// beginning of a comment but too few to tell.
DscLine classify(std::string_view head) {
    bool undecided = false;
    // When the head is shorter than a comment text and matches its beginning, the line stays
    // kUndecided. For example, two bytes equal to the first two of a comment give kUndecided
    // unless a longer head matches another comment in full.
    for (const DscComment &comment : kComments) {
        if (head.size() >= comment.text.size()) {
            if (head.compare(0, comment.text.size(), comment.text) == 0) return comment.kind;
        } else if (comment.text.compare(0, head.size(), head) == 0) {
            undecided = true;
        }
    }
    return undecided ? DscLine::kUndecided : DscLine::kOther;
}

void count_line(PageCount &count, DscLine kind) {
    switch (kind) {
        case DscLine::kPage:
            if (count.depth == 0) ++count.pages;
            break;
        case DscLine::kBeginDocument:
            ++count.depth;
            break;
        case DscLine::kEndDocument:
            // A stray end marker without a matching begin leaves depth at zero, so later pages
            // still count.
            if (count.depth > 0) --count.depth;
            break;
        default:
            break;
    }
}

}  // namespace

void page_count_block(PageCount &count, const char *block, size_t size) {
    // A head_length of zero means no line start is waiting from the previous block.
    if (count.head_length == 0) return;
    // Only enough bytes to fill head are taken, so a long block adds at most the room left.
    size_t take = std::min(size, sizeof count.head - count.head_length);
    memcpy(count.head + count.head_length, block, take);
    DscLine kind = classify(std::string_view(count.head, count.head_length + take));
    if (kind == DscLine::kUndecided) {
        count.head_length += take;  // the block was shorter than the rest
        return;
    }
    count.head_length = 0;
    count_line(count, kind);
}

void page_count_line(PageCount &count, const char *line, const char *end) {
    // Only the first kDscHeadSize bytes decide the kind; a line that reaches end sooner is saved
    // whole in head.
    size_t available = std::min(static_cast<size_t>(end - line), sizeof count.head);
    DscLine kind = classify(std::string_view(line, available));
    if (kind == DscLine::kUndecided) {
        memcpy(count.head, line, available);
        count.head_length = available;
        return;
    }
    count_line(count, kind);
}

void page_count_block_end(PageCount &count, const char *block, size_t size) {
    if (size > 0) count.at_line_start = block[size - 1] == '\n' || block[size - 1] == '\r';
}

int report_pages(const PageCount &count) {
    for (int page = 1; page <= count.pages; ++page) fprintf(stderr, filter::kMsgPage, page);
    return count.pages;
}
