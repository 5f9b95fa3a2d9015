// Bidi format library: turns the status text that a printer hands on (through
// the bidi plug-in) into a list of status entries for the backends' report.
//
// Status text format (what the printer sends, one entry a line):
//
//   <keyword>[<blanks><message>]<line end>
//
//   keyword   the printer-state keyword, e.g. "media-empty-warning"; the
//             first word of the line (up to the first space or tab)
//   blanks    one or more spaces or tabs
//   message   the rest of the line, free text for the user
//   line end  LF or CR LF; the last line may lack it
//
// Example:  "media-empty-warning Tray 1 is empty\r\ntoner-low-report\n"
//
// Lines that are empty or hold only blanks are skipped. The text ends at its
// length or at its first NUL byte, whichever comes first.
//
// Printer text is never trusted to speak for the backend, which copies these
// texts into the scheduler's message stream. Keywords are handed out with
// every character other than a lower-case letter, a digit or a hyphen
// dropped; a line whose keyword has nothing left gives no entry. Messages are
// handed out with every control character (0x00-0x1F, 0x7F) replaced by a
// space. So no entry can carry a line end or a message prefix of its own.
#pragma once

// One status entry. The texts are NUL-terminated and belong to the parser.
struct BidiStatusEntry {
    BidiStatusEntry *next;     // the following entry, null after the last
    const char *printerState;  // printer-state keyword: [a-z0-9-]+
    const char *message;       // message, no control characters; may be ""
};

struct BidiParser;

// Returns a new parser (never null).
BidiParser *newParser();
// Releases the parser and every entry it handed out; null is accepted.
void deleteParser(BidiParser *parser);

// Parses length bytes of status text, replacing the entries of the previous
// parse (earlier entries become invalid). Returns the number of entries (1 or
// more), or -1 when the text holds no entry or the arguments are unusable
// (null parser, negative length, null text with a positive length).
int parseParserFromBuff(BidiParser *parser, const char *text, int length);

// Returns the first entry of the last successful parse, in the order of the
// text; null when there is none. Entries live until the next parse or
// deleteParser.
BidiStatusEntry *fetchEntryFromParser(BidiParser *parser);

// Returns the list of entries to report, starting at entry: the entries
// already are in the form the report writes (see above), so this is entry
// itself; null for null.
BidiStatusEntry *makeIPPInfo(BidiStatusEntry *entry);
