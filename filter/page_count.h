// The pages a job holds, counted from its document structuring comments:
// one "%%Page:" line per page, outside documents embedded between
// "%%BeginDocument" and "%%EndDocument". The filters before this one
// (pstops, pdftops) write these comments for every page they put out,
// copies and N-up sheets included.
#ifndef FILTER_PAGE_COUNT_H
#define FILTER_PAGE_COUNT_H

#include <cstddef>

#include "filter/constants.h"

struct PageCount {
    int pages = 0;                    // "%%Page:" lines seen at the outer level
    int depth = 0;                    // embedded documents open
    bool at_line_start = true;        // the next byte of the job begins a line
    char head[filter::kDscHeadSize];  // a line's first bytes, cut off by the end of
    size_t head_length = 0;           // a block before they could be told apart
};

// Called with each new block of the job before any page_count_line for it:
// finishes a line whose first bytes the previous block ended.
void page_count_block(PageCount &count, const char *block, size_t size);

// Looks at the line that begins with '%' at line, in the block that ends
// at end (the line may go on in the next block).
void page_count_line(PageCount &count, const char *line, const char *end);

// Called with each block after its lines: notes whether the next block
// begins a line.
void page_count_block_end(PageCount &count, const char *block, size_t size);

// Writes one "PAGE: n 1" line per page counted on standard error, so that
// the scheduler's page log and job-impressions-completed count them.
// Returns the number of lines written.
int report_pages(const PageCount &count);

#endif
