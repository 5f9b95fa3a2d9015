// The default model bidi library (interface: host/bidiLib.h), linked into the
// installed bidihost.
//
// What it expects of the printer: one byte stream each way over the two
// printer descriptors (the backend usually passes the same device descriptor
// as both), opened blocking and in raw mode, so that the bytes the printer
// sends are its status text and the bytes written to it are print data.
// It hands the printer's status bytes on unchanged and adds no framing.
//
// - bidiLibRead returns the status bytes waiting on the input descriptor,
//   waiting at most kModelReadWaitMs for the first of them (0 when none).
// - bidiLibWrite sends the whole buffer to the output descriptor and frees it.
// - CanDataWriteRequest answers whether the output descriptor takes data now.
// - IsPrinterCommunicationError is non-zero after a read or write error or a
//   hang-up on either descriptor, and for a missing handle.
// - bidiLibGetCap answers 1 for query kModelCapJobControl and 0 otherwise.
// - The job, read, write and control calls succeed (0); control data are
//   ignored, since no control code is defined for a plain printer.
#pragma once

#include <cstdint>

// Longest wait of bidiLibRead for status bytes.
static constexpr int kModelReadWaitMs = 50;
// Capability query that answers "job control available".
static constexpr int32_t kModelCapJobControl = 2;
