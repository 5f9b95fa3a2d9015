// One backend job's link to the printer's bidi plug-in, with the status text
// of the read in progress. Every operation accepts an absent session (null).
// When the session has no plug-in (never started, or torn down after a
// failure), an operation that would call the plug-in returns -1 instead.
#pragma once

#include <optional>
#include <string>

struct BidiHandle;
struct BidiParser;

struct BidiSession {
    BidiHandle *handle = nullptr;           // the running plug-in, null when none
    std::string language;                   // passed to every status read start
    int statusFd = -1;                      // readable when the plug-in has status; -1 without handle
    std::optional<std::string> pluginName;  // "*duplinkPlugin" value
    int readInterval = 0;                   // "*duplinkReadInterval" value, seconds
    bool jobCapable = false;                // capability 2 answered exactly 1
    bool jobStarted = false;                // a job start reached the plug-in, no accepted end yet
    bool jobRefused = false;                // the plug-in answered -3 to a job start or end
    bool reading = false;                   // a status read is open
    int jobId = 0;                          // job id of the last job start
    std::string statusText;                 // text received in the current read
    int statusLength = 0;                   // bytes received in the current read
    BidiParser *parser = nullptr;           // status parser of the bidi format library
    bool statusLogFailed = false;           // the status log could not be made; reported once
};

// Reads the PPD, starts the plug-in it names on deviceFd (under a 3-second
// alarm) and asks it for job control (capability 2, also under 3 seconds).
// Returns the new session, or null when the PPD cannot be read, names no
// plug-in or a negative interval, or the plug-in cannot be started. A plug-in
// that answers the capability query with -1 is torn down and the session is
// returned without it.
BidiSession *bidiSessionOpen(const char *ppdPath, int deviceFd, const char *language);

// Tears the plug-in down (Destroy, under a 3-second alarm) and releases the
// status text and the parser; the record stays for bidiSessionFree.
void bidiSessionDestroy(BidiSession *session);

// Releases the record and all it still owns (a live plug-in is torn down).
void bidiSessionFree(BidiSession *session);

// Starts the job. Returns the plug-in's answer (-3: refused), or -1 without
// job control, after a refusal, or on failure of the plug-in (which tears it
// down). The job counts as started whatever the plug-in answered.
int bidiSessionStartJob(BidiSession *session, int jobId);

// Ends a started job. Returns 0 once the plug-in was asked, -1 when it was not
// (no job control or no job started).
int bidiSessionEndJob(BidiSession *session);

// Cancels the job and, on success, clears termRequested. Returns 0 when
// cancelled, -1 without job control, -2 on failure of the plug-in (torn
// down), -3 for the plug-in's -4, -4 for its -3, -5 for any other answer.
int bidiSessionCancel(BidiSession *session);

// Opens a status read of the given kind and empties the status text.
// Returns the plug-in's answer, or -1 when a read is open already or on
// failure of the plug-in (torn down).
int bidiSessionStartRead(BidiSession *session, int kind);

// Reads one piece of status (at most 512 bytes, under a 10-second alarm) and
// appends it to the status text, opening a read first if none is open.
// Returns the byte count, 0 or the plug-in's negative answer when nothing
// came, -1 when the read was cut off.
int bidiSessionRead(BidiSession *session);

// Closes the open read (if any) and releases the status text. Returns the
// plug-in's answer, 0 when no read was open, -1 without session or plug-in,
// or on failure of the plug-in (torn down).
int bidiSessionEndRead(BidiSession *session);
