// Bidi plug-in library: what a backend calls to reach the printer's bidi
// plug-in. The plug-in is a program of its own (bidihost, linked with the
// printer model's bidi library); this library starts it as a child and turns
// each call into the host command of the same name, sent as a frame over a
// pipe, with the reply read from a second pipe. Status data come back on a
// third pipe (data-out); a fourth (data-in) is handed over but not used here.
//
// Plug-in programs: the plug-in name (letters and digits only) names a
// program in the plug-in directory: the directory in the environment
// variable DUPLINK_PLUGIN_DIR when it holds an absolute path, otherwise the
// directory fixed at build time (outside/bidiplugin/pluginDir.h).
//
// Signals: the calls the backends bound with an alarm (bidiNew, bidiGetCap,
// bidiRead, bidiDestroy) give up when a signal interrupts their wait:
// bidiRead answers -2, the others -1 (bidiNew: null). A reply left unread
// that way is read and dropped before the next command, so the channel stays
// in step; if it has not come 2 seconds later, the plug-in counts as hung and
// every later call fails (-1). The other calls finish their round trip
// through signals, so a termination request never reads as a failure of the
// plug-in; instead each of them gives the plug-in 5 seconds to answer (and to
// hand over the data its answer announced), after which the plug-in counts
// as hung: the call fails (-1), as does every later one.
//
// The plug-in process is ended by the system when its client ends, however
// the client ends.
//
// The caller must ignore SIGPIPE (as the backends do): a plug-in that has
// gone is reported through results, not by a signal.
#pragma once

struct BidiHandle;

// Starts the plug-in named pluginName with outputFd and inputFd as its
// printer descriptors and printerUri (may be null: none), and opens its
// session (New). Returns the handle, or null when the name is not letters
// and digits, the program cannot be started, or New fails; no child is left
// behind then.
BidiHandle *bidiNew(const char *pluginName, int outputFd, int inputFd, const char *printerUri);

// Asks the plug-in for a capability. Returns the plug-in's answer (for query
// 2, 1 means job control is available), or -1 on failure.
int bidiGetCap(BidiHandle *handle, int query);

// Returns the descriptor that turns readable when a status read is open and
// the plug-in should be asked for status (bidiRead), or -1 for null. It stays
// readable until the next bidiRead or bidiEndRead; after a bidiRead that found
// nothing it turns readable again, so that a later poll asks once more.
int bidiGetReadFD(BidiHandle *handle);

// Job calls. Each returns the plug-in's answer (0 for success; the backends
// give -3 and -4 meanings of their own), or -1 on failure of the plug-in.
int bidiStartJob(BidiHandle *handle, int jobId);
int bidiEndJob(BidiHandle *handle);
int bidiCancelJob(BidiHandle *handle, int jobId);

// Opens a status read of the given kind; language (may be null) is passed on
// as the read's text. Returns the plug-in's answer (0: open), or -1.
int bidiStartRead(BidiHandle *handle, int kind, const char *language);

// Reads at most size bytes of status into buffer. Returns the count (0 when
// the printer had nothing), -2 when a signal cut the wait short, -1 on
// failure of the plug-in (or another negative answer of the plug-in).
int bidiRead(BidiHandle *handle, void *buffer, int size);

// Closes the status read. Returns the plug-in's answer, or -1.
int bidiEndRead(BidiHandle *handle);

// Closes the plug-in's session (Destroy), waits for the child to end and
// releases the handle. The child is ended by force instead when it has
// failed or still owes a reply, or when a signal cuts the wait short. Null is
// accepted.
void bidiDestroy(BidiHandle *handle);
