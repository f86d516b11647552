#pragma once
// The current user's system proxy (Internet Settings): switching it to the core's mixed port, the
// one-time backup of the user's own settings in proxy_backup.json, the restore, the heal of a proxy
// left behind by a crashed run, the exit fallback, and the proxy the program's own requests follow.
//
// Every switch is serialised by one lock (sys_proxy_set, the restore, the heal and the exit
// fallback), so two switch-ons can never overwrite the user's backup with our own address. Nothing
// is cached: every check reads the registry again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::core {

// The Internet Settings triple; also the shape of proxy_backup.json.
struct ProxySettings {
  uint32_t enable = 0;
  std::string server;
  std::string override;
  bool operator==(const ProxySettings&) const = default;
};

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Loopback and the core's mixed port; a server text is ours when it contains this anywhere.
inline constexpr std::string_view kOurProxy = "127.0.0.1:17890";
inline constexpr std::string_view PROXY_BYPASS_LIST =
    "<local>;localhost;127.*;10.*;192.168.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*";

bool server_is_ours(std::string_view server);

// 0, "", "" when the key cannot be read; a missing value reads as 0 or "".
ProxySettings read_proxy_settings();
// Failures are silent; the system is told about the change in every case.
void write_proxy_settings(uint32_t enable, std::string_view server, std::string_view override);
// ProxyEnable 0 and ProxyServer "" (whatever it held); the bypass list stays.
void disable_system_proxy();
void refresh_internet_settings();
bool proxy_points_to_self(uint32_t enable, std::string_view server);

std::filesystem::path proxy_backup_path();
// True when it changed the registry. Deletes the backup in every case where one was held.
bool restore_system_proxy();
// True when it switched off a system proxy pointing to a local port where nothing listens.
bool heal_system_proxy();
// Whether 127.0.0.1:port accepts a TCP connection within 350 ms.
bool local_port_open(uint16_t port);
// On exit, after the core stopped: restore, heal, and last switch off a proxy still pointing to us.
void system_proxy_exit_fallback();
// The fault handler's steps: restore, then switch off a proxy that still points to us. Never waits
// long for the switching lock, since the faulting thread may be the one holding it.
void panic_proxy_steps();

// The active system proxy as the program's own requests use it. An entry "socks=host:port" is a
// SOCKS proxy (spoken as SOCKS5 with the name resolved by the proxy); every other entry is HTTP.
struct SystemProxy {
  std::string address;  // host:port as the registry holds it
  bool socks = false;
  // "http://host:port" or "socks5h://host:port", for the HTTP client.
  std::string url() const;
};
// Read afresh on every call; none when the proxy is off or holds no host:port.
std::optional<SystemProxy> outgoing_system_proxy();

// Command bodies.
bool sys_proxy_get();
expected<bool, std::string> sys_proxy_set(bool enable);

}  // namespace qv::core
