// The scriptable model bidi library (interface: host/bidiLib.h), linked into
// the test host bidihost-script. Never installed.
//
// The test scripts every answer through the environment of the host process:
//
// BIDI_MODEL_SCRIPT=<file>, re-read at every library call (a test may rewrite
// it between commands); the position in the Read queue persists. Lines (blank
// lines and lines starting with '#' are ignored):
//   <Call> <int>      the result of that call from now on (the last such line
//                     wins). Call: New (0: bidiLibNew returns null, anything
//                     else a handle), GetCap, StartJob, EndJob, CancelJob,
//                     StartRead, EndRead, StartWrite, EndWrite, Ctrl,
//                     CanDataWriteRequest, IsPrinterCommunicationError.
//                     Defaults: 0, except New and CanDataWriteRequest: 1.
//   Read <text>       one queued answer of bidiLibRead, in file order: text
//                     with \n \r \t \\ \xHH decoded, cut to the size asked
//                     for; the call returns its length.
//   ReadResult <int>  one queued bare result instead (0 or negative).
//                     Once the queue is used up bidiLibRead answers 0.
//   Block <Call>      that call (also Read, Write or Destroy) waits until a
//                     signal has been caught, then answers as scripted.
//   Slow <Call> <ms>  that call (any of them) takes <ms> milliseconds before
//                     it answers (before a Block, if both are given).
// Integers are decimal, or hexadecimal after "0x".
//
// BIDI_MODEL_LOG=<file>: every call but IsPrinterCommunicationError appends
// one line with one write(2) (O_APPEND):
//   New <inputfd> <outputfd> <uri or ->      Destroy
//   GetCap <query>                           StartJob <jobid>
//   EndJob                                   CancelJob <jobid>
//   StartRead <request> <text or ->          Read <size>
//   EndRead                                  StartWrite
//   CanDataWriteRequest <w0> <w1>            Write <count> <hex bytes or ->
//   EndWrite                                 Ctrl <code> <count> <hex bytes or ->
// Texts are written with the same escapes the script uses for control bytes
// and backslashes; hex bytes are lower-case pairs without separators.
// CanDataWriteRequest sets both words of its record to -1 once it has logged
// them.
#pragma once

static constexpr const char *kModelScriptEnv = "BIDI_MODEL_SCRIPT";
static constexpr const char *kModelLogEnv = "BIDI_MODEL_LOG";
// How often a blocked call looks at signalCatchedFlag.
static constexpr long kModelBlockPollNsec = 2000000;
