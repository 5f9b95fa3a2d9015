// Fixed names and limits of the stand-in vector driver, gathered in one place.
#pragma once

#include <cstddef>

namespace opvpdriver {

// First word and format version of the printer data.
inline constexpr const char kFormatWord[] = "ZVOPVP";
inline constexpr int kFormatVersion = 1;

// The one API version spoken: OPVP 1.x.
inline constexpr int kApiMajorVersion = 1;

// Printer contexts open at once; gs holds one, two while it opens.
inline constexpr int kMaxContexts = 8;

// Saved graphics states (SaveGS without RestoreGS) per context.
inline constexpr std::size_t kMaxSavedStates = 256;

// Entries of a line dash pattern.
inline constexpr int kMaxDashes = 64;

// Records are written out once this many bytes wait, and at the end of
// every page and of the job.
inline constexpr std::size_t kFlushSize = 65536;

}  // namespace opvpdriver
