#pragma once
// The socket calls under the names the shared socket code uses (src/os/socket.cpp): POSIX.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::os::sockapi {

using Native = int;
using Len = socklen_t;
inline constexpr Native kInvalid = -1;

inline void ready() {}
inline Native open(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline void close(Native s) { ::close(s); }

}  // namespace qv::os::sockapi
