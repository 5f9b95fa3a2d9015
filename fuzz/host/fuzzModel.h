// A model bidi library whose every answer comes from the fuzz input: each
// call takes its result from the answer bytes in turn (0 once they run out).
#pragma once

#include <cstddef>
#include <cstdint>

// Sets the answers for the next host run and forgets the previous ones.
void fuzzModelAnswers(const uint8_t *data, size_t size);
