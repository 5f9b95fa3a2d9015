// Capture of the page-device features that a PostScript job requests on
// its own lines: DSC feature lines and one-line setpagedevice dictionaries.
#ifndef FILTER_FEATURE_CAPTURE_H
#define FILTER_FEATURE_CAPTURE_H

#include <string_view>

#include "filter/param_list.h"

#include <cstddef>

// The features captured from one job so far (newest at the head), and the
// memory they hold, which stays within kCaptureLimit.
struct FeatureCapture {
    ParamList list = nullptr;
    std::size_t bytes = 0;
};

// Examines one complete line, whose last byte is its CR or LF terminator,
// and adds what it requests to capture.list (newest at the head): every
// pair, except one equal to the head (marking it twice in a row changes
// nothing) and those that would take capture.bytes past kCaptureLimit.
// Returns 1 for a feature line, 2 for a setpagedevice line, 0 otherwise.
int examine_line(FeatureCapture &capture, std::string_view line);

#endif
