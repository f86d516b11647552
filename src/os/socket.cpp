// The parts of socket.h that are the same on every platform.
#include "os/socket.h"

#include <algorithm>

#include "os/pump_copy.h"

namespace qv::os {

PumpEnd pump_copy(Socket& from, Socket& to, uint64_t limit, const std::function<void(size_t)>& on_bytes) {
  std::string buf(256 * 1024, '\0');
  uint64_t left = limit;
  while (left > 0) {
    long n = from.read_some(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (n == 0) return limit == UINT64_MAX ? PumpEnd::done : PumpEnd::eof;
    if (n < 0) return PumpEnd::read_failed;
    // Counted as read, before the peer can see them, so a reader of the counters is never behind it.
    if (on_bytes) on_bytes(static_cast<size_t>(n));
    if (!to.write_all(std::string_view(buf.data(), static_cast<size_t>(n)))) return PumpEnd::write_failed;
    if (limit != UINT64_MAX) left -= static_cast<uint64_t>(n);
  }
  return PumpEnd::done;
}

std::string host_port_text(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace qv::os
