// The printer data that the stand-in vector driver writes: a plain-text page
// description, one record a line, so that tests and people can read what gs
// drew.
//
// Record:   <WORD>[ <field>]...<LF>
//   WORD    upper-case name of the record (below)
//   field   a decimal integer ("-12"), a coordinate (fixed point written in
//           decimal with at most two fraction digits: "72", "-0.5",
//           "10.25"), a real number ("%g"), or text
//   text    the bytes as given, except that every byte below 0x20, 0x7F
//           and the backslash are written as \xHH (two lower-case hex
//           digits), so a text never breaks its line; it is the last field
//
// Records, in the order gs calls the driver:
//   ZVOPVP 1 <model text>            first line of a job
//   JOB <job info text>              StartJob
//   DOC <doc info text>              StartDoc: gs's -sDocInfo value, then
//                                    ";" and gs's own page facts
//   PAGE <n> <page info text>        StartPage, n counts from 1; the text
//                                    holds "MediaSize=<name>", e.g.
//                                    "MediaSize=iso_a4_210x297mm"
//   ...drawing records...
//   ENDPAGE <n>                      EndPage
//   ENDDOC                           EndDoc
//   ENDJOB <pages>                   EndJob, with the pages of the job
//   ABORTJOB                         AbortJob
//
// Drawing records (one per call; values as given by gs):
//   INITGS | SAVEGS | RESTOREGS | RESETCTM
//   CTM <a> <b> <c> <d> <e> <f>
//   COLORSPACE <n> | FILLMODE <n> | ALPHA <r> | LINEWIDTH <c>
//   DASH <count> <c>... | DASHOFFSET <c> | LINESTYLE <n> | LINECAP <n>
//   LINEJOIN <n> | MITERLIMIT <c> | PAINTMODE <n>
//   FILLCOLOR | STROKECOLOR | BGCOLOR <space> <c0> <c1> <c2> <c3>
//                                    [PATTERN <width> <height>]
//   NEWPATH | ENDPATH | FILL | STROKE | STROKEFILL | CLIP <rule> | RESETCLIP
//   MOVETO <x> <y>
//   LINETO <open> <count> <x> <y>...   (open: 1 open, 0 closed)
//   POLYGON <count> <points>...  then <x> <y>...
//   RECT <count> <x0> <y0> <x1> <y1>...
//   ROUNDRECT <count> <x0> <y0> <x1> <y1> <xe> <ye>...
//   CURVETO <count> <x> <y>...
//   ARC <mode> <direction> <eight coordinates>
//   IMAGE <width> <height> <pitch> <format> <dest width> <dest height> <bytes>
//   STARTIMAGE <same six numbers> | IMAGEDATA <bytes> | ENDIMAGE
//   SCANLINE <y> | SPANS <count> <x0> <x1>... | ENDSCANLINE
//   RASTER <width> | RASTERDATA <bytes> | SKIPRASTER <rows> | ENDRASTER
//   STREAM | STREAMDATA <bytes> | ENDSTREAM
//
// Image, raster and stream contents are counted, not copied.
#pragma once

#include <string>

namespace opvpdriver {

// Appends "<word>" (a record's start) to out.
void begin_record(std::string &out, const char *word);
// Appends " <value>" as a decimal integer.
void add_int(std::string &out, long long value);
// Appends " <value>" with value a 24.8 fixed-point coordinate.
void add_fix(std::string &out, int value);
// Appends " <value>" as "%g" writes it (independent of the locale).
void add_real(std::string &out, double value);
// Appends " <text>", escaped; a null text is written as empty.
void add_text(std::string &out, const char *text);
// Ends the record with its line feed.
void end_record(std::string &out);

}  // namespace opvpdriver
