// Connections to a port on the test's own loopback, where the programs under
// test listen.
#pragma once

// A TCP socket connected to 127.0.0.1:port (close-on-exec), or -1.
int connectLoopback(int port);

// Whether something accepts connections on the loopback port now.
bool acceptsOn(int port);
