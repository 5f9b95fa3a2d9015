// The floor of a connection's start in bench/netprint/run: a statically
// linked program that does nothing, started by fork, exec and wait.
int main() { return 0; }
