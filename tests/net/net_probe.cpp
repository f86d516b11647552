// Prints the address lan_ip answers, for tests that run it inside a private network namespace.
#include <cstdio>

#include "core/netswitch.h"

int main() { std::printf("%s\n", qv::core::lan_ip().c_str()); }
