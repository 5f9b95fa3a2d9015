// The two PPD keywords that configure the bidi session.
#pragma once

#include <optional>
#include <string>

struct BidiSession;

// Returns the quoted value of a PPD keyword line of the form
//   *Keyword:<one or more spaces or tabs>"<letters and digits>"
// or nothing when the line does not have that form.
std::optional<std::string> ppdLineValue(const char *line);

// Reads "*duplinkPlugin" into session->pluginName (a later line replaces an
// earlier one; a line not of the form above leaves no name) and
// "*duplinkReadInterval" into session->readInterval as a base-10 number
// ("12abc" reads 12, letters only 0; a line not of the form above, or a
// number too large for an int, reads -1). Returns 0, or -1 when the file
// cannot be read, no plug-in name is stored, or the interval is negative.
int readPpdKeys(const char *ppdPath, BidiSession *session);
