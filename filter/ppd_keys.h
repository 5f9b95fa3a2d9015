// The filter's own PPD readers: the opvp keywords that name Ghostscript's
// device, vector driver and model, and the "*%ZVPpdToOptKey" map from PPD
// option keywords to renderer parameter names.
#ifndef FILTER_PPD_KEYS_H
#define FILTER_PPD_KEYS_H

#include <cstddef>
#include <string_view>

// One map entry; both strings share one allocation, owned by the map.
struct OptKeyEntry {
    char *option;     // PPD option keyword; nullptr in the end entry
    char *parameter;  // renderer parameter name standing for it in DocInfo
};

// Array of entries in PPD line order, ended by an entry without option.
using OptKeyMap = OptKeyEntry *;

// Fills driver, model and device (kTokenSize bytes each) from the lines
// beginning "*opvpDriver", "*opvpModel" and "*opvpDevice"; a later line
// overwrites an earlier one. Returns 0 when all three were found, -1 when
// one is missing or the file cannot be opened (errno set).
int read_opvp_keys(const char *ppd_path, char *driver, char *model, char *device);

// Copies the value that follows a PPD keyword in text: skips blanks and
// tabs, colons, blanks and tabs, double quotes, then copies up to a blank,
// tab, CR, LF, double quote or the end, at most size - 1 bytes, and ends
// destination with a NUL. Returns the number of bytes copied.
size_t ppd_value_token(std::string_view text, char *destination, size_t size);

// Reads the map lines "*%ZVPpdToOptKey option parameter" of the PPD file.
// Returns the map (empty when there are none), or nullptr when the file
// cannot be opened or the array cannot be allocated.
OptKeyMap read_opt_key_map(const char *ppd_path);

// Returns the parameter of the first entry whose option equals option
// exactly, or nullptr.
const char *opt_key_map_lookup(OptKeyMap map, const char *option);

// Releases every entry and the array; nullptr is allowed.
void opt_key_map_free(OptKeyMap map);

#endif
