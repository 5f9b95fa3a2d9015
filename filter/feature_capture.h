// Capture of the page-device features that a PostScript job requests on
// its own lines: DSC feature lines and one-line setpagedevice dictionaries.
#ifndef FILTER_FEATURE_CAPTURE_H
#define FILTER_FEATURE_CAPTURE_H

#include <string_view>

#include "filter/param_list.h"

// Examines one complete line, whose last byte is its CR or LF terminator,
// and adds what it requests to captured (always, newest at the head).
// Returns 1 for a feature line, 2 for a setpagedevice line, 0 otherwise.
int examine_line(ParamList &captured, std::string_view line);

#endif
