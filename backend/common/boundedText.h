// Bounded text copies for the backends' fixed buffers, and the form in which
// printer-supplied text goes into a device-discovery line.
#pragma once

#include <cstddef>
#include <string>

// Copies source into destination of size bytes (size > 0), cutting it to
// size - 1 characters, always terminated. Returns the length of source, so
// a result >= size means the copy was cut.
size_t boundedCopy(char *destination, const char *source, size_t size);

// Appends source to the text in destination of size bytes, cutting it so
// that the whole stays terminated within size. Returns the length the whole
// would have had uncut.
size_t boundedAppend(char *destination, const char *source, size_t size);

// Returns text as it may stand between the double quotes of a
// device-discovery line: control characters and double quotes, which would
// end the field or the line, become spaces.
std::string discoveryText(const char *text);
