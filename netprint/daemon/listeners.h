// quayd's two listening TCP sockets and the loop that accepts connections on
// them and hands each to a new child process.
#pragma once

// The print socket (service "quayd") and the status socket (service
// "quays"); -1 while not open.
struct ListenSockets {
    int print = -1;
    int status = -1;
};

// Creates both sockets (IPv4, stream, close-on-exec, non-blocking, SO_REUSEADDR) and binds
// them to the wildcard address on their services-database ports. 0, or -1 on
// the first failure (a descriptor at or above FD_SETSIZE is one); what was
// opened stays in *sockets for close_listeners.
int open_listeners(ListenSockets *sockets);

// Closes each open socket and sets it back to -1.
void close_listeners(ListenSockets *sockets);

// Listens on both sockets (queue: the system's maximum) and serves
// connections until SIGTERM sets the stop flag (0) or a wait, listen or
// accept fails for a reason other than a signal, a connection its peer
// aborted or a shortage of descriptors, memory or buffers (-1). A shortage
// pauses the accepting for kAcceptPauseMs; while kMaxSpoolHandlers
// quayd-spool processes run, print connections wait in the queue.
int accept_loop(const ListenSockets *sockets);
