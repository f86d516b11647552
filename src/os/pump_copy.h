#pragma once
// Shared by the socket backends: pump() through a user-space buffer, where the kernel cannot move
// the bytes itself.
#include "os/socket.h"

namespace qv::os {

PumpEnd pump_copy(Socket& from, Socket& to, uint64_t limit, const std::function<void(size_t)>& on_bytes);

}  // namespace qv::os
