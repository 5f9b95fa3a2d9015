// Frame I/O of the command channel between bidihost and its client.
#pragma once

#include <cstdint>

// Reads until length bytes have arrived. Returns length; 0 when a read
// reports end of file and -1 when a read fails (also after part of the data
// arrived). A length of 0 or less is returned at once.
int fullRead(int fd, void *buffer, int length);

// Writes until length bytes have gone (a write of 0 bytes is repeated).
// Returns length, or -1 as soon as a write fails.
int fullWrite(int fd, const void *buffer, int length);

// Reads the 8-byte frame header. Returns the length field (host order,
// signed) and stores the id; -1 when fewer than 8 bytes arrived (id unset).
// When closed is given, it is set to true if the descriptor reported end of
// file or a read error, so that no further frame can come from it.
int cmdReadHeader(int fd, uint32_t *id, bool *closed = nullptr);

// Reads one frame into buffer (capacity bytes, zeroed first) and converts the
// payload words to host order. Returns the number of payload bytes (0 or
// more); -1 when the header did not arrive, the length is over capacity or
// the payload read failed; a negative length field as it is. No payload byte
// is read for a length over capacity or negative. An end of file inside the
// payload returns 0. closed as for cmdReadHeader, for the header and the
// payload.
int cmdRead(int fd, uint32_t *id, uint32_t *buffer, int capacity, bool *closed = nullptr);

// Sends one frame whose payload is count words (words may be null when count
// is 0), in one write. Returns 8 + 4 * count, or -1 if the write failed.
int cmdWrite(int fd, uint32_t id, int count, const uint32_t *words);
