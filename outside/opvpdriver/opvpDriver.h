// The OpenPrinting Vector Printer Driver interface (OPVP), version 1.0, as
// Ghostscript's opvp device (Debian's gs 10.00) loads and calls a vector
// driver. This is the one place where the suite declares it; the layouts
// below are the binary contract with gs and must not change.
//
// What gs relies on, and so what the driver provides:
// - The shared library, named by gs's -sDriver (tried as given, then with
//   ".so" appended, then as "lib<name>.so"), is opened with dlopen and must
//   export two C symbols: the function opvpOpenPrinter and the int variable
//   opvpErrorNo, which holds the error code of the last failed call.
// - opvpOpenPrinter(output descriptor, model, {1, 0}, &procs) opens a printer
//   context on the descriptor and hands out the table of entry points; gs
//   copies the whole table (sizeof(OpvpProcs) bytes). A context of -1 is a
//   failure. gs opens one context on /dev/null first, asks its colour space
//   and closes it, then opens the real one on its output file.
// - gs calls StartJob, StartDoc, then per page StartPage, InitGS and the
//   drawing calls, EndPage; at the end EndDoc, EndJob and ClosePrinter.
//   StartPage and InitGS are required; any other entry may be null, but gs
//   calls SetColorSpace whenever QueryColorSpace is present, so a driver
//   that has one must have both.
// - Every call but opvpOpenPrinter returns OPVP_OK (0) or a negative error
//   code, and sets opvpErrorNo on failure.
//
// Coordinates are fixed-point numbers: a 32-bit int with 8 fraction bits.
// Enumerated parameters travel as int.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int opvp_dc_t;      // printer context
typedef int opvp_result_t;  // OPVP_OK or an error code below
typedef unsigned char opvp_byte_t;
typedef unsigned char opvp_char_t;
typedef int opvp_int_t;
typedef int opvp_fix_t;  // 24.8 fixed point
typedef float opvp_float_t;
typedef unsigned int opvp_flag_t;

// Results and the values of opvpErrorNo.
enum : opvp_result_t {
    OPVP_OK = 0,
    OPVP_FATALERROR = -1,
    OPVP_BADREQUEST = -2,  // called in the wrong state
    OPVP_BADCONTEXT = -3,  // no such printer context
    OPVP_NOTSUPPORTED = -4,
    OPVP_JOBCANCELED = -5,
    OPVP_PARAMERROR = -6,
    OPVP_VERSIONERROR = -7,
};

// Fraction bits of opvp_fix_t.
constexpr int kOpvpFixFractionBits = 8;

// Colour spaces (opvp_cspace_t).
enum : opvp_int_t {
    OPVP_CSPACE_BW = 0,
    OPVP_CSPACE_DEVICEGRAY = 1,
    OPVP_CSPACE_DEVICECMY = 2,
    OPVP_CSPACE_DEVICECMYK = 3,
    OPVP_CSPACE_DEVICERGB = 4,
    OPVP_CSPACE_DEVICEKRGB = 5,
    OPVP_CSPACE_STANDARDRGB = 6,
    OPVP_CSPACE_STANDARDRGB64 = 7,
};

// Image formats (opvp_imageformat_t).
enum : opvp_int_t {
    OPVP_IFORMAT_RAW = 0,
    OPVP_IFORMAT_MASK = 1,
    OPVP_IFORMAT_RLE = 2,
    OPVP_IFORMAT_JPEG = 3,
    OPVP_IFORMAT_PNG = 4,
};

// Path modes of LinePath (opvp_pathmode_t).
enum : opvp_int_t {
    OPVP_PATHCLOSE = 0,
    OPVP_PATHOPEN = 1,
};

struct OpvpPoint {
    opvp_fix_t x, y;
};

struct OpvpRectangle {
    OpvpPoint p0;  // one corner
    OpvpPoint p1;  // the opposite corner
};

struct OpvpRoundRectangle {
    OpvpPoint p0;
    OpvpPoint p1;
    opvp_fix_t xellipse, yellipse;
};

// Pattern of a brush: pitch bytes per row, data runs on past the struct.
struct OpvpBrushData {
    opvp_int_t type;
    opvp_int_t width, height, pitch;
    opvp_byte_t data[1];
};

// A colour, with an optional pattern (null for a solid colour). gs fills
// color[0..2] with blue, green, red (16 bits each) and color[3] with 0, or
// -1 for "no colour".
struct OpvpBrush {
    opvp_int_t colorSpace;
    opvp_int_t color[4];
    opvp_int_t xorg, yorg;
    OpvpBrushData *pbrush;
};

// Transformation matrix: x' = a x + c y + e, y' = b x + d y + f.
struct OpvpCtm {
    opvp_float_t a, b, c, d, e, f;
};

// The entry points, in the order of the binary table gs copies.
struct OpvpProcs {
    opvp_dc_t (*opvpOpenPrinter)(opvp_int_t outputFD, const opvp_char_t *model,
                                 const opvp_int_t apiVersion[2], OpvpProcs **procs);
    opvp_result_t (*opvpClosePrinter)(opvp_dc_t);
    opvp_result_t (*opvpStartJob)(opvp_dc_t, const opvp_char_t *jobInfo);
    opvp_result_t (*opvpEndJob)(opvp_dc_t);
    opvp_result_t (*opvpAbortJob)(opvp_dc_t);
    opvp_result_t (*opvpStartDoc)(opvp_dc_t, const opvp_char_t *docInfo);
    opvp_result_t (*opvpEndDoc)(opvp_dc_t);
    opvp_result_t (*opvpStartPage)(opvp_dc_t, const opvp_char_t *pageInfo);
    opvp_result_t (*opvpEndPage)(opvp_dc_t);
    opvp_result_t (*opvpQueryDeviceCapability)(opvp_dc_t, opvp_int_t flag, opvp_int_t *bufferSize,
                                               opvp_byte_t *buffer);
    opvp_result_t (*opvpQueryDeviceInfo)(opvp_dc_t, opvp_int_t flag, opvp_int_t *bufferSize,
                                         opvp_char_t *buffer);
    opvp_result_t (*opvpResetCTM)(opvp_dc_t);
    opvp_result_t (*opvpSetCTM)(opvp_dc_t, const OpvpCtm *);
    opvp_result_t (*opvpGetCTM)(opvp_dc_t, OpvpCtm *);
    opvp_result_t (*opvpInitGS)(opvp_dc_t);
    opvp_result_t (*opvpSaveGS)(opvp_dc_t);
    opvp_result_t (*opvpRestoreGS)(opvp_dc_t);
    // In: *count is the room in spaces; out: the number of spaces.
    opvp_result_t (*opvpQueryColorSpace)(opvp_dc_t, opvp_int_t *count, opvp_int_t *spaces);
    opvp_result_t (*opvpSetColorSpace)(opvp_dc_t, opvp_int_t space);
    opvp_result_t (*opvpGetColorSpace)(opvp_dc_t, opvp_int_t *space);
    opvp_result_t (*opvpSetFillMode)(opvp_dc_t, opvp_int_t mode);
    opvp_result_t (*opvpGetFillMode)(opvp_dc_t, opvp_int_t *mode);
    opvp_result_t (*opvpSetAlphaConstant)(opvp_dc_t, opvp_float_t);
    opvp_result_t (*opvpGetAlphaConstant)(opvp_dc_t, opvp_float_t *);
    opvp_result_t (*opvpSetLineWidth)(opvp_dc_t, opvp_fix_t);
    opvp_result_t (*opvpGetLineWidth)(opvp_dc_t, opvp_fix_t *);
    opvp_result_t (*opvpSetLineDash)(opvp_dc_t, opvp_int_t count, const opvp_fix_t *dashes);
    // In: *count is the room in dashes; out: the number of dashes.
    opvp_result_t (*opvpGetLineDash)(opvp_dc_t, opvp_int_t *count, opvp_fix_t *dashes);
    opvp_result_t (*opvpSetLineDashOffset)(opvp_dc_t, opvp_fix_t);
    opvp_result_t (*opvpGetLineDashOffset)(opvp_dc_t, opvp_fix_t *);
    opvp_result_t (*opvpSetLineStyle)(opvp_dc_t, opvp_int_t);
    opvp_result_t (*opvpGetLineStyle)(opvp_dc_t, opvp_int_t *);
    opvp_result_t (*opvpSetLineCap)(opvp_dc_t, opvp_int_t);
    opvp_result_t (*opvpGetLineCap)(opvp_dc_t, opvp_int_t *);
    opvp_result_t (*opvpSetLineJoin)(opvp_dc_t, opvp_int_t);
    opvp_result_t (*opvpGetLineJoin)(opvp_dc_t, opvp_int_t *);
    opvp_result_t (*opvpSetMiterLimit)(opvp_dc_t, opvp_fix_t);
    opvp_result_t (*opvpGetMiterLimit)(opvp_dc_t, opvp_fix_t *);
    opvp_result_t (*opvpSetPaintMode)(opvp_dc_t, opvp_int_t);
    opvp_result_t (*opvpGetPaintMode)(opvp_dc_t, opvp_int_t *);
    opvp_result_t (*opvpSetStrokeColor)(opvp_dc_t, const OpvpBrush *);
    opvp_result_t (*opvpSetFillColor)(opvp_dc_t, const OpvpBrush *);
    opvp_result_t (*opvpSetBgColor)(opvp_dc_t, const OpvpBrush *);
    opvp_result_t (*opvpNewPath)(opvp_dc_t);
    opvp_result_t (*opvpEndPath)(opvp_dc_t);
    opvp_result_t (*opvpStrokePath)(opvp_dc_t);
    opvp_result_t (*opvpFillPath)(opvp_dc_t);
    opvp_result_t (*opvpStrokeFillPath)(opvp_dc_t);
    opvp_result_t (*opvpSetClipPath)(opvp_dc_t, opvp_int_t rule);
    opvp_result_t (*opvpResetClipPath)(opvp_dc_t);
    opvp_result_t (*opvpSetCurrentPoint)(opvp_dc_t, opvp_fix_t x, opvp_fix_t y);
    opvp_result_t (*opvpLinePath)(opvp_dc_t, opvp_int_t mode, opvp_int_t count, const OpvpPoint *);
    // counts[i] points for polygon i, all points one after another.
    opvp_result_t (*opvpPolygonPath)(opvp_dc_t, opvp_int_t polygons, const opvp_int_t *counts,
                                     const OpvpPoint *points);
    opvp_result_t (*opvpRectanglePath)(opvp_dc_t, opvp_int_t count, const OpvpRectangle *);
    opvp_result_t (*opvpRoundRectanglePath)(opvp_dc_t, opvp_int_t count, const OpvpRoundRectangle *);
    opvp_result_t (*opvpBezierPath)(opvp_dc_t, opvp_int_t count, const OpvpPoint *);
    // mode, direction, bounding box (x0 y0 x1 y1), start point, end point.
    opvp_result_t (*opvpArcPath)(opvp_dc_t, opvp_int_t mode, opvp_int_t direction, opvp_fix_t, opvp_fix_t,
                                 opvp_fix_t, opvp_fix_t, opvp_fix_t, opvp_fix_t, opvp_fix_t, opvp_fix_t);
    // Source width, height, pitch (bytes per row), format, destination
    // width and height, and pitch * height bytes of data.
    opvp_result_t (*opvpDrawImage)(opvp_dc_t, opvp_int_t, opvp_int_t, opvp_int_t, opvp_int_t, opvp_int_t,
                                   opvp_int_t, const void *data);
    opvp_result_t (*opvpStartDrawImage)(opvp_dc_t, opvp_int_t, opvp_int_t, opvp_int_t, opvp_int_t, opvp_int_t,
                                        opvp_int_t);
    opvp_result_t (*opvpTransferDrawImage)(opvp_dc_t, opvp_int_t count, const void *data);
    opvp_result_t (*opvpEndDrawImage)(opvp_dc_t);
    opvp_result_t (*opvpStartScanline)(opvp_dc_t, opvp_int_t y);
    // pairs of (x start, x end): 2 * count ints.
    opvp_result_t (*opvpScanline)(opvp_dc_t, opvp_int_t count, const opvp_int_t *pairs);
    opvp_result_t (*opvpEndScanline)(opvp_dc_t);
    opvp_result_t (*opvpStartRaster)(opvp_dc_t, opvp_int_t width);
    opvp_result_t (*opvpTransferRasterData)(opvp_dc_t, opvp_int_t count, const opvp_byte_t *data);
    opvp_result_t (*opvpSkipRaster)(opvp_dc_t, opvp_int_t count);
    opvp_result_t (*opvpEndRaster)(opvp_dc_t);
    opvp_result_t (*opvpStartStream)(opvp_dc_t);
    opvp_result_t (*opvpTransferStreamData)(opvp_dc_t, opvp_int_t count, const void *data);
    opvp_result_t (*opvpEndStream)(opvp_dc_t);
};

// The two symbols gs looks up. The table handed out stays valid while the
// library is loaded.
__attribute__((visibility("default"))) opvp_dc_t opvpOpenPrinter(opvp_int_t outputFD,
                                                                 const opvp_char_t *model,
                                                                 const opvp_int_t apiVersion[2],
                                                                 OpvpProcs **procs);
__attribute__((visibility("default"))) extern opvp_int_t opvpErrorNo;

}  // extern "C"

// gs copies exactly this many pointers.
static_assert(sizeof(OpvpProcs) == 71 * sizeof(void *), "OPVP 1.0 has 71 entry points");
// The brush as the platform's C ABI lays it out: seven ints, then the
// pattern pointer at the next multiple of its alignment (32 and 40 bytes on
// LP64, 28 and 32 on 32-bit ARM).
inline constexpr std::size_t kBrushPatternAt =
    (7 * sizeof(opvp_int_t) + alignof(void *) - 1) / alignof(void *) * alignof(void *);
static_assert(__builtin_offsetof(OpvpBrush, pbrush) == kBrushPatternAt &&
                  sizeof(OpvpBrush) == kBrushPatternAt + sizeof(void *),
              "brush layout of the platform's C ABI");
static_assert(sizeof(OpvpCtm) == 6 * sizeof(float), "six floats");
