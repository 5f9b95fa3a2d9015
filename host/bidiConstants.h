// Fixed values of the bidi plug-in host: frame ids, command ids, session
// states and the limits of the command channel.
#pragma once

#include <cstdint>

namespace bidi {

// Reply frame ids (top bit set, unlike every command id).
static constexpr uint32_t kReplyResult = 0x80000000u;  // one result word (Destroy: none)
static constexpr uint32_t kReplyError = 0x80000001u;   // no payload: command refused

// Command frame ids.
static constexpr uint32_t kCmdNew = 0x01;
static constexpr uint32_t kCmdDestroy = 0x02;
static constexpr uint32_t kCmdGetCap = 0x03;
static constexpr uint32_t kCmdStartJob = 0x11;
static constexpr uint32_t kCmdEndJob = 0x12;
static constexpr uint32_t kCmdCancelJob = 0x13;
static constexpr uint32_t kCmdStartRead = 0x21;
static constexpr uint32_t kCmdEndRead = 0x22;
static constexpr uint32_t kCmdRead = 0x23;
static constexpr uint32_t kCmdStartWrite = 0x31;
static constexpr uint32_t kCmdEndWrite = 0x32;
static constexpr uint32_t kCmdWrite = 0x33;
static constexpr uint32_t kCmdCtrl = 0x34;

// Frame header: id and length, 4 bytes each.
static constexpr int kHeaderBytes = 8;
static constexpr int kWordBytes = 4;
// The command buffer of the session: the largest payload a command may carry.
static constexpr int kCmdBufferWords = 64;
static constexpr int kCmdBufferBytes = kCmdBufferWords * kWordBytes;

// Session states.
static constexpr int32_t kStateIdle = 0;
static constexpr int32_t kStateReading = 1;
static constexpr int32_t kStateWriting = 2;
static constexpr int32_t kStateInJob = 3;

// Newest protocol version New accepts.
static constexpr int32_t kProtocolVersion = 0x00010000;

// Longest option name on the command line.
static constexpr int kOptionNameMax = 63;
// Options that must be given (of seven; the URI may be left out).
static constexpr int kOptionsRequired = 6;
// Characters that end an option name and start its value.
static constexpr const char *kOptionSeparators = " =";

// Values of the record handed to CanDataWriteRequest.
static constexpr int32_t kWriteRequestWords[2] = {2, 0};
// Step of the wait after a failed Write data read.
static constexpr long kWriteRetrySleepUsec = 500000;

// Largest data buffer a Read, Write or Ctrl may ask the host for: the most
// one pipe read or write can carry (the largest pipe capacity Linux grants
// by default). A larger size is answered as an allocation that failed, so a
// client cannot make the host reserve up to 2 GiB.
static constexpr int32_t kDataBytesMax = 1 << 20;

// Start-of-read marker sent on the data-out descriptor.
static constexpr unsigned char kStartReadMarker = 0x00;

}  // namespace bidi
