#pragma once
// Who listens on a local TCP port, and the freeing of the program's own ports from foreign
// listeners, after which the core is brought back.
#include <atomic>
#include <cstdint>

#include "common/json.h"

namespace qv::core {

// Set by the set-up when 127.0.0.1:17890 could not be bound; port_release clears it once the port
// has no foreign owner.
extern std::atomic<bool> MIXED_PORT_CONFLICT;

inline constexpr const char* kUnknownOwner = "未知进程（权限不足，可用管理员运行）";

// The PortReport: {busy, corePid, owners: [{core, name, path, pid, self}], port, selfPid}.
json find_port_owner(uint16_t port);

// Whether port_release may end listeners there: the mixed port, the controller port and the
// bandwidth-test listener ports.
bool port_is_ours(uint16_t port);

// Command bodies. port_release never fails: {after, fail, freed, kill, port, still}. On a port
// that is not ours it ends nothing and only reports.
bool port_conflict();
json port_release(uint16_t port);

}  // namespace qv::core
