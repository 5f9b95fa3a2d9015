// The renderer command: marks the PPD defaults, the features the job
// requested and the job's options through libcups, and builds the one
// Ghostscript command line that the render pipeline runs through /bin/sh.
#ifndef FILTER_RENDER_COMMAND_H
#define FILTER_RENDER_COMMAND_H

#include <cups/cups.h>
#include <cstddef>
#include <string>
#include <string_view>

#include "filter/param_list.h"

typedef struct ppd_file_s ppd_file_t;

// Marks the captured pairs in ppd, the last one of the job last. Each value
// is lower-cased in place first. Nothing is marked when the option array
// cannot be allocated.
void mark_captured_features(ppd_file_t *ppd, ParamList captured);

// Appends the DocInfo argument ` -sDocInfo="k=v,..."` made from list (head
// first) to the NUL-terminated text in buffer, escaping '"', '\', '$' and
// '`' for the shell's double quotes. Returns the buffer's new length, or -1
// with the buffer emptied when the argument does not fit.
int build_doc_info(char *buffer, ParamList list, size_t buffer_size);

// Returns value as one shell word: unchanged when it holds only letters,
// digits and "._-+,:/=@%" (the empty value included), otherwise in single
// quotes so that the shell passes it on literally.
std::string shell_word(std::string_view value);

// Builds the renderer command into command (command_size bytes) from the
// PPD named by the environment variable "PPD", the job's options and the
// captured features (whose values are lower-cased afterwards). Returns the
// DocInfo argument's length plus 111, or -1 on failure with the command
// emptied.
int build_render_command(cups_option_t *options, int num_options, ParamList captured, char *command,
                         size_t command_size);

#endif
