// The stand-in vector driver: every call gs makes becomes one record of the
// printer data (printerData.h) on the descriptor gs opened the context on.
#include "outside/opvpdriver/opvpDriver.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "outside/opvpdriver/constants.h"
#include "outside/opvpdriver/printerData.h"

extern "C" {
// Only fail writes this, so after a success it still holds the last error code.
opvp_int_t opvpErrorNo = OPVP_OK;
}

namespace opvpdriver {
namespace {

// Identity matrix: a and d are 1, with no shear and no offset. It is used at startup, by reset_ctm
// and by init_gs.
constexpr OpvpCtm kIdentity = {1, 0, 0, 1, 0, 0};

// Colour spaces the driver takes; the first is the one it starts with and
// the one gs renders in.
constexpr opvp_int_t kColorSpaces[] = {OPVP_CSPACE_STANDARDRGB, OPVP_CSPACE_DEVICEGRAY, OPVP_CSPACE_BW};

// Per-context state kept so the getters can answer and SaveGS and RestoreGS can copy it whole. The
// fixed-point defaults shift whole numbers by kOpvpFixFractionBits, so the line width is 1.0 and
// the miter limit is 10.0.
struct GraphicsState {
    OpvpCtm ctm = kIdentity;
    opvp_int_t colorSpace = kColorSpaces[0];
    opvp_int_t fillMode = 0;
    opvp_float_t alpha = 1;
    opvp_fix_t lineWidth = 1 << kOpvpFixFractionBits;
    opvp_int_t dashCount = 0;
    opvp_fix_t dashes[kMaxDashes] = {};
    opvp_fix_t dashOffset = 0;
    opvp_int_t lineStyle = 0;
    opvp_int_t lineCap = 0;
    opvp_int_t lineJoin = 0;
    opvp_fix_t miterLimit = 10 << kOpvpFixFractionBits;
    opvp_int_t paintMode = 0;
};

// One printer context. The in* flags enforce the nesting job, document, page and image, and pages
// counts the pages of the current job. pending holds encoded records until flush writes them to
// fd.
struct Context {
    bool open = false;
    int fd = -1;
    std::string pending;  // records not yet written
    int pages = 0;
    bool inJob = false, inDoc = false, inPage = false, inImage = false;
    GraphicsState state;
    std::vector<GraphicsState> saved;
};

// The API names a context only by a small integer, so the contexts live in
// a table for the life of the library, as the API's own opvpErrorNo does.
Context contexts[kMaxContexts];

// Records the code in opvpErrorNo and hands it back, so callers can write return fail(code).
opvp_result_t fail(opvp_result_t code) {
    opvpErrorNo = code;
    return code;
}

Context *find_context(opvp_dc_t dc) {
    // A context number outside 0..7, or a slot not opened, counts as a bad context.
    if (dc < 0 || dc >= kMaxContexts || !contexts[dc].open) return nullptr;
    return &contexts[dc];
}

// Writes the pending records. Returns 0, or -1 when the descriptor takes
// no more (the records are then dropped).
int flush(Context &context) {
    // Partial writes continue, and EINTR retries. A zero or failed write drops everything pending
    // and gives -1, so pending is always empty afterwards.
    const char *data = context.pending.data();
    size_t left = context.pending.size();
    while (left > 0) {
        ssize_t written = write(context.fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            context.pending.clear();
            return -1;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    context.pending.clear();
    return 0;
}

// Runs step on the context that dc names; its records go out once enough
// of them wait. Returns what step returns, or the first error.
template <typename Step>
opvp_result_t with_context(opvp_dc_t dc, Step step) {
    // A step that fails is recorded and returned without flushing. After a success, records go out
    // only once pending reaches kFlushSize (65536 bytes), and a failed flush turns into
    // OPVP_FATALERROR.
    Context *context = find_context(dc);
    if (context == nullptr) return fail(OPVP_BADCONTEXT);
    opvp_result_t result = step(*context);
    if (result != OPVP_OK) return fail(result);
    if (context->pending.size() >= kFlushSize && flush(*context) != 0) return fail(OPVP_FATALERROR);
    return OPVP_OK;
}

// A record of one word only.
opvp_result_t bare_record(opvp_dc_t dc, const char *word) {
    return with_context(dc, [word](Context &c) {
        begin_record(c.pending, word);
        end_record(c.pending);
        return OPVP_OK;
    });
}

// A record of one word and one integer.
opvp_result_t int_record(opvp_dc_t dc, const char *word, long long value) {
    return with_context(dc, [word, value](Context &c) {
        begin_record(c.pending, word);
        add_int(c.pending, value);
        end_record(c.pending);
        return OPVP_OK;
    });
}

// Keeps value in the graphics state and writes it as a record, its field
// written by add_field.
template <typename Value, typename Field>
opvp_result_t set_value(opvp_dc_t dc, const char *word, Value GraphicsState::*member, Value value,
                        void (*add_field)(std::string &, Field)) {
    // Field is deduced from add_field's parameter, so the stored value is converted to that type
    // when written. The state is updated before the record, inside the same step.
    return with_context(dc, [=](Context &c) {
        c.state.*member = value;
        begin_record(c.pending, word);
        add_field(c.pending, value);
        end_record(c.pending);
        return OPVP_OK;
    });
}

// Hands a graphics state value out to a caller's pointer.
template <typename Value>
opvp_result_t get_value(opvp_dc_t dc, Value *out, Value GraphicsState::*member) {
    // A null out pointer gives OPVP_PARAMERROR. Getters write no record.
    return with_context(dc, [out, member](Context &c) {
        if (out == nullptr) return OPVP_PARAMERROR;
        *out = c.state.*member;
        return OPVP_OK;
    });
}

void add_points(std::string &out, opvp_int_t count, const OpvpPoint *points) {
    // Each point goes out as x then y, both fixed point; a count of 0 writes nothing.
    for (opvp_int_t i = 0; i < count; ++i) {
        add_fix(out, points[i].x);
        add_fix(out, points[i].y);
    }
}

// ----- printer, job, document, page -----

opvp_result_t close_printer(opvp_dc_t dc) {
    Context *context = find_context(dc);
    if (context == nullptr) return fail(OPVP_BADCONTEXT);
    // The flush result is kept, but the slot is reset even when the flush failed, so the context
    // is closed either way.
    int written = flush(*context);
    // Leave the slot as new, its memory returned; the descriptor is gs's.
    *context = Context();
    return written == 0 ? OPVP_OK : fail(OPVP_FATALERROR);
}

opvp_result_t start_job(opvp_dc_t dc, const opvp_char_t *info) {
    return with_context(dc, [info](Context &c) {
        // A second StartJob without EndJob is refused. A new job restarts the page count at 0.
        if (c.inJob) return OPVP_BADREQUEST;
        c.inJob = true;
        c.pages = 0;
        begin_record(c.pending, "JOB");
        add_text(c.pending, reinterpret_cast<const char *>(info));
        end_record(c.pending);
        return OPVP_OK;
    });
}

// Not routed through with_context because ENDJOB is always flushed, whatever the pending size. The
// record carries the job's page count.
opvp_result_t end_job(opvp_dc_t dc) {
    Context *context = find_context(dc);
    if (context == nullptr) return fail(OPVP_BADCONTEXT);
    if (!context->inJob) return fail(OPVP_BADREQUEST);
    context->inJob = context->inDoc = context->inPage = false;
    begin_record(context->pending, "ENDJOB");
    add_int(context->pending, context->pages);
    end_record(context->pending);
    return flush(*context) == 0 ? OPVP_OK : fail(OPVP_FATALERROR);
}

opvp_result_t abort_job(opvp_dc_t dc) {
    // Accepted in any state, even with no job open, and clears every flag, image included. The
    // record waits for the next flush.
    return with_context(dc, [](Context &c) {
        c.inJob = c.inDoc = c.inPage = c.inImage = false;
        begin_record(c.pending, "ABORTJOB");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t start_doc(opvp_dc_t dc, const opvp_char_t *info) {
    return with_context(dc, [info](Context &c) {
        // A document needs an open job and no open document.
        if (!c.inJob || c.inDoc) return OPVP_BADREQUEST;
        c.inDoc = true;
        begin_record(c.pending, "DOC");
        add_text(c.pending, reinterpret_cast<const char *>(info));
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t end_doc(opvp_dc_t dc) {
    return with_context(dc, [](Context &c) {
        // Only the document flag is checked; an open document already implies an open job.
        if (!c.inDoc) return OPVP_BADREQUEST;
        c.inDoc = c.inPage = false;
        begin_record(c.pending, "ENDDOC");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t start_page(opvp_dc_t dc, const opvp_char_t *info) {
    return with_context(dc, [info](Context &c) {
        if (!c.inDoc || c.inPage) return OPVP_BADREQUEST;
        c.inPage = true;
        begin_record(c.pending, "PAGE");
        // The page number comes from ++pages, so a job's first page is 1. Only start_job resets
        // the count, so numbering runs on across documents of one job.
        add_int(c.pending, ++c.pages);
        add_text(c.pending, reinterpret_cast<const char *>(info));
        end_record(c.pending);
        return OPVP_OK;
    });
}

// Like end_job, this call bypasses with_context so that every finished page is flushed at once.
// ENDPAGE repeats the page number.
opvp_result_t end_page(opvp_dc_t dc) {
    Context *context = find_context(dc);
    if (context == nullptr) return fail(OPVP_BADCONTEXT);
    if (!context->inPage) return fail(OPVP_BADREQUEST);
    context->inPage = context->inImage = false;
    begin_record(context->pending, "ENDPAGE");
    add_int(context->pending, context->pages);
    end_record(context->pending);
    return flush(*context) == 0 ? OPVP_OK : fail(OPVP_FATALERROR);
}

opvp_result_t query_capability(opvp_dc_t dc, opvp_int_t, opvp_int_t *, opvp_byte_t *) {
    // A valid context still answers OPVP_NOTSUPPORTED, which with_context records in opvpErrorNo;
    // an invalid one gives OPVP_BADCONTEXT first.
    return with_context(dc, [](Context &) { return OPVP_NOTSUPPORTED; });
}

opvp_result_t query_info(opvp_dc_t dc, opvp_int_t, opvp_int_t *, opvp_char_t *) {
    return with_context(dc, [](Context &) { return OPVP_NOTSUPPORTED; });
}

// ----- graphics state -----

opvp_result_t reset_ctm(opvp_dc_t dc) {
    return with_context(dc, [](Context &c) {
        c.state.ctm = kIdentity;
        begin_record(c.pending, "RESETCTM");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t set_ctm(opvp_dc_t dc, const OpvpCtm *ctm) {
    return with_context(dc, [ctm](Context &c) {
        // A null matrix gives OPVP_PARAMERROR, with no record and no change to the state.
        // Otherwise the six values go out as reals in the order a to f.
        if (ctm == nullptr) return OPVP_PARAMERROR;
        c.state.ctm = *ctm;
        begin_record(c.pending, "CTM");
        for (opvp_float_t value : {ctm->a, ctm->b, ctm->c, ctm->d, ctm->e, ctm->f}) {
            add_real(c.pending, value);
        }
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t get_ctm(opvp_dc_t dc, OpvpCtm *ctm) { return get_value(dc, ctm, &GraphicsState::ctm); }

opvp_result_t init_gs(opvp_dc_t dc) {
    return with_context(dc, [](Context &c) {
        // Only the current state is reset; the saved stack is kept, so RestoreGS still works
        // afterwards.
        c.state = GraphicsState();
        begin_record(c.pending, "INITGS");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t save_gs(opvp_dc_t dc) {
    return with_context(dc, [](Context &c) {
        // At most kMaxSavedStates (256) states may be saved, and the 257th SaveGS fails with
        // OPVP_FATALERROR.
        if (c.saved.size() >= kMaxSavedStates) return OPVP_FATALERROR;
        c.saved.push_back(c.state);
        begin_record(c.pending, "SAVEGS");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t restore_gs(opvp_dc_t dc) {
    return with_context(dc, [](Context &c) {
        // A RestoreGS without a matching SaveGS is refused and leaves the state unchanged.
        if (c.saved.empty()) return OPVP_BADREQUEST;
        c.state = c.saved.back();
        c.saved.pop_back();
        begin_record(c.pending, "RESTOREGS");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t query_color_space(opvp_dc_t dc, opvp_int_t *count, opvp_int_t *spaces) {
    return with_context(dc, [count, spaces](Context &) {
        constexpr opvp_int_t kCount = sizeof kColorSpaces / sizeof kColorSpaces[0];
        if (count == nullptr) return OPVP_PARAMERROR;
        // Too little room: say how much is needed, as the API asks.
        if (*count < kCount || spaces == nullptr) {
            *count = kCount;
            return OPVP_PARAMERROR;
        }
        for (opvp_int_t i = 0; i < kCount; ++i) spaces[i] = kColorSpaces[i];
        *count = kCount;
        return OPVP_OK;
    });
}

opvp_result_t set_color_space(opvp_dc_t dc, opvp_int_t space) {
    return with_context(dc, [space](Context &c) {
        bool known = false;
        // Only the three listed spaces are taken; any other gives OPVP_NOTSUPPORTED and leaves the
        // state unchanged.
        for (opvp_int_t taken : kColorSpaces) known = known || taken == space;
        if (!known) return OPVP_NOTSUPPORTED;
        c.state.colorSpace = space;
        begin_record(c.pending, "COLORSPACE");
        add_int(c.pending, space);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t get_color_space(opvp_dc_t dc, opvp_int_t *space) {
    return get_value(dc, space, &GraphicsState::colorSpace);
}

opvp_result_t set_fill_mode(opvp_dc_t dc, opvp_int_t mode) {
    return set_value(dc, "FILLMODE", &GraphicsState::fillMode, mode, add_int);
}

opvp_result_t get_fill_mode(opvp_dc_t dc, opvp_int_t *mode) {
    return get_value(dc, mode, &GraphicsState::fillMode);
}

opvp_result_t set_alpha(opvp_dc_t dc, opvp_float_t alpha) {
    return set_value(dc, "ALPHA", &GraphicsState::alpha, alpha, add_real);
}

opvp_result_t get_alpha(opvp_dc_t dc, opvp_float_t *alpha) {
    return get_value(dc, alpha, &GraphicsState::alpha);
}

opvp_result_t set_line_width(opvp_dc_t dc, opvp_fix_t width) {
    return set_value(dc, "LINEWIDTH", &GraphicsState::lineWidth, width, add_fix);
}

opvp_result_t get_line_width(opvp_dc_t dc, opvp_fix_t *width) {
    return get_value(dc, width, &GraphicsState::lineWidth);
}

opvp_result_t set_line_dash(opvp_dc_t dc, opvp_int_t count, const opvp_fix_t *dashes) {
    return with_context(dc, [count, dashes](Context &c) {
        // A count from 0 to 64 is accepted, and 0 may come with a null pointer. Entries past the
        // new count keep old values, but dashCount hides them from get_line_dash.
        if (count < 0 || count > kMaxDashes || (count > 0 && dashes == nullptr)) {
            return OPVP_PARAMERROR;
        }
        c.state.dashCount = count;
        begin_record(c.pending, "DASH");
        add_int(c.pending, count);
        for (opvp_int_t i = 0; i < count; ++i) {
            c.state.dashes[i] = dashes[i];
            add_fix(c.pending, dashes[i]);
        }
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t get_line_dash(opvp_dc_t dc, opvp_int_t *count, opvp_fix_t *dashes) {
    return with_context(dc, [count, dashes](Context &c) {
        if (count == nullptr) return OPVP_PARAMERROR;
        // Works like query_color_space: too small a count, or a null buffer when dashes exist,
        // reports the needed count with OPVP_PARAMERROR.
        if (*count < c.state.dashCount || (c.state.dashCount > 0 && dashes == nullptr)) {
            *count = c.state.dashCount;
            return OPVP_PARAMERROR;
        }
        for (opvp_int_t i = 0; i < c.state.dashCount; ++i) dashes[i] = c.state.dashes[i];
        *count = c.state.dashCount;
        return OPVP_OK;
    });
}

opvp_result_t set_dash_offset(opvp_dc_t dc, opvp_fix_t offset) {
    return set_value(dc, "DASHOFFSET", &GraphicsState::dashOffset, offset, add_fix);
}

opvp_result_t get_dash_offset(opvp_dc_t dc, opvp_fix_t *offset) {
    return get_value(dc, offset, &GraphicsState::dashOffset);
}

opvp_result_t set_line_style(opvp_dc_t dc, opvp_int_t style) {
    return set_value(dc, "LINESTYLE", &GraphicsState::lineStyle, style, add_int);
}
opvp_result_t get_line_style(opvp_dc_t dc, opvp_int_t *style) {
    return get_value(dc, style, &GraphicsState::lineStyle);
}
opvp_result_t set_line_cap(opvp_dc_t dc, opvp_int_t cap) {
    return set_value(dc, "LINECAP", &GraphicsState::lineCap, cap, add_int);
}
opvp_result_t get_line_cap(opvp_dc_t dc, opvp_int_t *cap) {
    return get_value(dc, cap, &GraphicsState::lineCap);
}
opvp_result_t set_line_join(opvp_dc_t dc, opvp_int_t join) {
    return set_value(dc, "LINEJOIN", &GraphicsState::lineJoin, join, add_int);
}
opvp_result_t get_line_join(opvp_dc_t dc, opvp_int_t *join) {
    return get_value(dc, join, &GraphicsState::lineJoin);
}
opvp_result_t set_paint_mode(opvp_dc_t dc, opvp_int_t mode) {
    return set_value(dc, "PAINTMODE", &GraphicsState::paintMode, mode, add_int);
}
opvp_result_t get_paint_mode(opvp_dc_t dc, opvp_int_t *mode) {
    return get_value(dc, mode, &GraphicsState::paintMode);
}

opvp_result_t set_miter_limit(opvp_dc_t dc, opvp_fix_t limit) {
    return set_value(dc, "MITERLIMIT", &GraphicsState::miterLimit, limit, add_fix);
}

opvp_result_t get_miter_limit(opvp_dc_t dc, opvp_fix_t *limit) {
    return get_value(dc, limit, &GraphicsState::miterLimit);
}

// Brushes are written but not kept in the graphics state. The record holds the colour space, every
// entry of the colour array, and then PATTERN with width and height when a pattern brush is
// attached.
opvp_result_t brush_record(opvp_dc_t dc, const char *word, const OpvpBrush *brush) {
    return with_context(dc, [word, brush](Context &c) {
        if (brush == nullptr) return OPVP_PARAMERROR;
        begin_record(c.pending, word);
        add_int(c.pending, brush->colorSpace);
        for (opvp_int_t component : brush->color) add_int(c.pending, component);
        if (brush->pbrush != nullptr) {
            add_text(c.pending, "PATTERN");
            add_int(c.pending, brush->pbrush->width);
            add_int(c.pending, brush->pbrush->height);
        }
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t set_stroke_color(opvp_dc_t dc, const OpvpBrush *brush) {
    return brush_record(dc, "STROKECOLOR", brush);
}
opvp_result_t set_fill_color(opvp_dc_t dc, const OpvpBrush *brush) {
    return brush_record(dc, "FILLCOLOR", brush);
}
opvp_result_t set_bg_color(opvp_dc_t dc, const OpvpBrush *brush) {
    return brush_record(dc, "BGCOLOR", brush);
}

// ----- paths -----

opvp_result_t new_path(opvp_dc_t dc) { return bare_record(dc, "NEWPATH"); }
opvp_result_t end_path(opvp_dc_t dc) { return bare_record(dc, "ENDPATH"); }
opvp_result_t stroke_path(opvp_dc_t dc) { return bare_record(dc, "STROKE"); }
opvp_result_t fill_path(opvp_dc_t dc) { return bare_record(dc, "FILL"); }
opvp_result_t stroke_fill_path(opvp_dc_t dc) { return bare_record(dc, "STROKEFILL"); }
// The fill rule is written as a plain integer, unchecked.
opvp_result_t set_clip_path(opvp_dc_t dc, opvp_int_t rule) { return int_record(dc, "CLIP", rule); }
opvp_result_t reset_clip_path(opvp_dc_t dc) { return bare_record(dc, "RESETCLIP"); }

opvp_result_t set_current_point(opvp_dc_t dc, opvp_fix_t x, opvp_fix_t y) {
    return with_context(dc, [x, y](Context &c) {
        begin_record(c.pending, "MOVETO");
        add_fix(c.pending, x);
        add_fix(c.pending, y);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t line_path(opvp_dc_t dc, opvp_int_t mode, opvp_int_t count, const OpvpPoint *points) {
    return with_context(dc, [mode, count, points](Context &c) {
        if (count < 0 || (count > 0 && points == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, "LINETO");
        // Open paths are written as 1; any other mode, closed or unknown, is written as 0.
        add_int(c.pending, mode == OPVP_PATHOPEN ? 1 : 0);
        add_int(c.pending, count);
        add_points(c.pending, count, points);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t polygon_path(opvp_dc_t dc, opvp_int_t polygons, const opvp_int_t *counts,
                           const OpvpPoint *points) {
    return with_context(dc, [polygons, counts, points](Context &c) {
        // Every count is checked before the record is begun, so a bad count leaves no partial
        // record. The total is a long long so that large counts cannot overflow the sum.
        if (polygons < 0 || (polygons > 0 && counts == nullptr)) return OPVP_PARAMERROR;
        long long total = 0;
        for (opvp_int_t i = 0; i < polygons; ++i) {
            if (counts[i] < 0) return OPVP_PARAMERROR;
            total += counts[i];
        }
        if (total > 0 && points == nullptr) return OPVP_PARAMERROR;
        begin_record(c.pending, "POLYGON");
        add_int(c.pending, polygons);
        for (opvp_int_t i = 0; i < polygons; ++i) add_int(c.pending, counts[i]);
        // Points are consumed in order: with counts 3 and 4, the record holds "2 3 4" and then 7
        // points, and the second polygon starts at points plus 3.
        const OpvpPoint *next = points;
        for (opvp_int_t i = 0; i < polygons; ++i) {
            add_points(c.pending, counts[i], next);
            next += counts[i];
        }
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t rectangle_path(opvp_dc_t dc, opvp_int_t count, const OpvpRectangle *rectangles) {
    return with_context(dc, [count, rectangles](Context &c) {
        if (count < 0 || (count > 0 && rectangles == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, "RECT");
        add_int(c.pending, count);
        // Each rectangle is written as two points taken from p0 onward.
        for (opvp_int_t i = 0; i < count; ++i) add_points(c.pending, 2, &rectangles[i].p0);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t round_rectangle_path(opvp_dc_t dc, opvp_int_t count, const OpvpRoundRectangle *rectangles) {
    return with_context(dc, [count, rectangles](Context &c) {
        // Each round rectangle is written as its two corner points followed by the ellipse sizes
        // in x and y.
        if (count < 0 || (count > 0 && rectangles == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, "ROUNDRECT");
        add_int(c.pending, count);
        for (opvp_int_t i = 0; i < count; ++i) {
            add_points(c.pending, 2, &rectangles[i].p0);
            add_fix(c.pending, rectangles[i].xellipse);
            add_fix(c.pending, rectangles[i].yellipse);
        }
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t bezier_path(opvp_dc_t dc, opvp_int_t count, const OpvpPoint *points) {
    return with_context(dc, [count, points](Context &c) {
        if (count < 0 || (count > 0 && points == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, "CURVETO");
        add_int(c.pending, count);
        add_points(c.pending, count, points);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t arc_path(opvp_dc_t dc, opvp_int_t mode, opvp_int_t direction, opvp_fix_t bbx0, opvp_fix_t bby0,
                       opvp_fix_t bbx1, opvp_fix_t bby1, opvp_fix_t x0, opvp_fix_t y0, opvp_fix_t x1,
                       opvp_fix_t y1) {
    // No argument is checked; mode and direction are written as given, followed by eight
    // fixed-point values.
    return with_context(dc, [=](Context &c) {
        begin_record(c.pending, "ARC");
        add_int(c.pending, mode);
        add_int(c.pending, direction);
        for (opvp_fix_t value : {bbx0, bby0, bbx1, bby1, x0, y0, x1, y1}) add_fix(c.pending, value);
        end_record(c.pending);
        return OPVP_OK;
    });
}

// ----- images, scan lines, raster, streams -----

bool image_size_valid(opvp_int_t width, opvp_int_t height, opvp_int_t pitch, opvp_int_t destWidth,
                      opvp_int_t destHeight) {
    // Only negative sizes are refused; the format is passed through unchecked.
    return width >= 0 && height >= 0 && pitch >= 0 && destWidth >= 0 && destHeight >= 0;
}

void add_image_size(std::string &out, opvp_int_t width, opvp_int_t height, opvp_int_t pitch,
                    opvp_int_t format, opvp_int_t destWidth, opvp_int_t destHeight) {
    for (opvp_int_t value : {width, height, pitch, format, destWidth, destHeight}) {
        add_int(out, value);
    }
}

opvp_result_t draw_image(opvp_dc_t dc, opvp_int_t width, opvp_int_t height, opvp_int_t pitch,
                         opvp_int_t format, opvp_int_t destWidth, opvp_int_t destHeight, const void *data) {
    return with_context(dc, [=](Context &c) {
        // The data are not copied, only their size is recorded: pitch 400 and height 300 give
        // 120000. A long long keeps the product from overflowing.
        long long bytes = static_cast<long long>(pitch) * height;
        if (!image_size_valid(width, height, pitch, destWidth, destHeight) ||
            (bytes > 0 && data == nullptr)) {
            return OPVP_PARAMERROR;
        }
        begin_record(c.pending, "IMAGE");
        add_image_size(c.pending, width, height, pitch, format, destWidth, destHeight);
        add_int(c.pending, bytes);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t start_draw_image(opvp_dc_t dc, opvp_int_t width, opvp_int_t height, opvp_int_t pitch,
                               opvp_int_t format, opvp_int_t destWidth, opvp_int_t destHeight) {
    return with_context(dc, [=](Context &c) {
        // Images do not nest. inImage is cleared by end_draw_image, end_page and abort_job.
        if (c.inImage) return OPVP_BADREQUEST;
        if (!image_size_valid(width, height, pitch, destWidth, destHeight)) return OPVP_PARAMERROR;
        c.inImage = true;
        begin_record(c.pending, "STARTIMAGE");
        add_image_size(c.pending, width, height, pitch, format, destWidth, destHeight);
        end_record(c.pending);
        return OPVP_OK;
    });
}

// A record of a block of data that is counted, not kept.
opvp_result_t data_record(opvp_dc_t dc, const char *word, opvp_int_t count, const void *data) {
    // Serves raster and stream data; only the byte count reaches the record.
    return with_context(dc, [word, count, data](Context &c) {
        if (count < 0 || (count > 0 && data == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, word);
        add_int(c.pending, count);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t transfer_draw_image(opvp_dc_t dc, opvp_int_t count, const void *data) {
    return with_context(dc, [count, data](Context &c) {
        // Image data are accepted only between StartDrawImage and EndDrawImage.
        if (!c.inImage) return OPVP_BADREQUEST;
        if (count < 0 || (count > 0 && data == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, "IMAGEDATA");
        add_int(c.pending, count);
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t end_draw_image(opvp_dc_t dc) {
    return with_context(dc, [](Context &c) {
        if (!c.inImage) return OPVP_BADREQUEST;
        c.inImage = false;
        begin_record(c.pending, "ENDIMAGE");
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t start_scanline(opvp_dc_t dc, opvp_int_t y) { return int_record(dc, "SCANLINE", y); }

opvp_result_t scanline(opvp_dc_t dc, opvp_int_t count, const opvp_int_t *pairs) {
    return with_context(dc, [count, pairs](Context &c) {
        if (count < 0 || (count > 0 && pairs == nullptr)) return OPVP_PARAMERROR;
        begin_record(c.pending, "SPANS");
        add_int(c.pending, count);
        // Each span is a pair, so count spans write 2 × count integers. The bound is computed as a
        // long long so that doubling cannot overflow.
        for (opvp_int_t i = 0; i < 2 * static_cast<long long>(count); ++i) {
            add_int(c.pending, pairs[i]);
        }
        end_record(c.pending);
        return OPVP_OK;
    });
}

opvp_result_t end_scanline(opvp_dc_t dc) { return bare_record(dc, "ENDSCANLINE"); }
opvp_result_t start_raster(opvp_dc_t dc, opvp_int_t width) { return int_record(dc, "RASTER", width); }
opvp_result_t transfer_raster(opvp_dc_t dc, opvp_int_t count, const opvp_byte_t *data) {
    return data_record(dc, "RASTERDATA", count, data);
}
opvp_result_t skip_raster(opvp_dc_t dc, opvp_int_t rows) {
    return with_context(dc, [rows](Context &c) {
        // A negative row count gives OPVP_PARAMERROR.
        if (rows < 0) return OPVP_PARAMERROR;
        begin_record(c.pending, "SKIPRASTER");
        add_int(c.pending, rows);
        end_record(c.pending);
        return OPVP_OK;
    });
}
opvp_result_t end_raster(opvp_dc_t dc) { return bare_record(dc, "ENDRASTER"); }
opvp_result_t start_stream(opvp_dc_t dc) { return bare_record(dc, "STREAM"); }
opvp_result_t transfer_stream(opvp_dc_t dc, opvp_int_t count, const void *data) {
    return data_record(dc, "STREAMDATA", count, data);
}
opvp_result_t end_stream(opvp_dc_t dc) { return bare_record(dc, "ENDSTREAM"); }

// Every entry is filled: gs tests some entries before calling others.
OpvpProcs procTable = {
    opvpOpenPrinter,   close_printer,   start_job,         end_job,          abort_job,
    start_doc,         end_doc,         start_page,        end_page,         query_capability,
    query_info,        reset_ctm,       set_ctm,           get_ctm,          init_gs,
    save_gs,           restore_gs,      query_color_space, set_color_space,  get_color_space,
    set_fill_mode,     get_fill_mode,   set_alpha,         get_alpha,        set_line_width,
    get_line_width,    set_line_dash,   get_line_dash,     set_dash_offset,  get_dash_offset,
    set_line_style,    get_line_style,  set_line_cap,      get_line_cap,     set_line_join,
    get_line_join,     set_miter_limit, get_miter_limit,   set_paint_mode,   get_paint_mode,
    set_stroke_color,  set_fill_color,  set_bg_color,      new_path,         end_path,
    stroke_path,       fill_path,       stroke_fill_path,  set_clip_path,    reset_clip_path,
    set_current_point, line_path,       polygon_path,      rectangle_path,   round_rectangle_path,
    bezier_path,       arc_path,        draw_image,        start_draw_image, transfer_draw_image,
    end_draw_image,    start_scanline,  scanline,          end_scanline,     start_raster,
    transfer_raster,   skip_raster,     end_raster,        start_stream,     transfer_stream,
    end_stream,
};

}  // namespace
}  // namespace opvpdriver

extern "C" opvp_dc_t opvpOpenPrinter(opvp_int_t outputFD, const opvp_char_t *model,
                                     const opvp_int_t apiVersion[2], OpvpProcs **procs) {
    using namespace opvpdriver;
    // Only major version 1 is spoken; the minor version is not checked. Failures return -1, with
    // the reason in opvpErrorNo.
    if (apiVersion == nullptr || apiVersion[0] != kApiMajorVersion) {
        fail(OPVP_VERSIONERROR);
        return -1;
    }
    // fcntl with F_GETFL fails on a descriptor that is not open, which catches a bad descriptor
    // before a slot is taken.
    if (procs == nullptr || outputFD < 0 || fcntl(outputFD, F_GETFL) < 0) {
        fail(OPVP_PARAMERROR);
        return -1;
    }
    // The first closed slot is reused, so a context number freed by close_printer comes back. With
    // all 8 slots open, the call fails with OPVP_FATALERROR.
    for (opvp_dc_t dc = 0; dc < kMaxContexts; ++dc) {
        Context &context = contexts[dc];
        if (context.open) continue;
        context = Context();
        context.open = true;
        context.fd = outputFD;
        // The format word, version and model head the data. They wait in pending until the first
        // flush, at the latest at the end of the first page or the job.
        begin_record(context.pending, kFormatWord);
        add_int(context.pending, kFormatVersion);
        add_text(context.pending, reinterpret_cast<const char *>(model));
        end_record(context.pending);
        *procs = &procTable;
        return dc;
    }
    fail(OPVP_FATALERROR);
    return -1;
}
