#pragma once
// The socket calls under the names the shared socket code uses (src/os/socket.cpp): Winsock.
#include "os/win32/win.h"

#include <ws2tcpip.h>

namespace qv::os::sockapi {

using Native = SOCKET;
using Len = int;
inline constexpr Native kInvalid = INVALID_SOCKET;

inline void ready() { win::winsock_ready(); }
// Never inherited: a child process must not keep a listener or a connection of ours alive.
inline Native open(int family, int type) {
  ready();
  return ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void close(Native s) { ::closesocket(s); }

}  // namespace qv::os::sockapi
