/*
 * Points the current user's Internet Settings at the core's local port and later puts back what
 * was there. Switching on saves the current triple to the backup file before the first registry
 * write; switching off, the exit fallback and the fault path go through restore_locked, which
 * compares the live registry with the backup to decide what to write. sys_proxy_set,
 * restore_system_proxy, heal_system_proxy and the exit fallback take SWITCH_LOCK, while
 * write_proxy_settings and disable_system_proxy do not. Registry values are written first and the
 * refresh comes last, so programs that react to it read the finished settings.
 */
#include "core/sysproxy.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "core/traffic.h"
#include "os/inet.h"
#include "os/net.h"
#include "os/registry.h"
#include "shell/files.h"
#include "shell/log.h"
#include "subs/ip_probe.h"

namespace qv::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kKey = kInternetSettingsKey;

// Serialises every switch of the system proxy and its backup. Recursive because the switch-off and
// the exit fallback run the restore inside it; timed so the fault handler never hangs on it.
std::recursive_timed_mutex SWITCH_LOCK;

uint32_t read_enable() { return os::registry_get_dword(kKey, "ProxyEnable").value_or(0); }
std::string read_server() { return os::registry_get_string(kKey, "ProxyServer").value_or(""); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The lenient read: anything short of the three members with their types counts as 0, "", "".
ProxySettings read_backup() {
  auto text = shell::read_file(proxy_backup_path());
  if (!text) return {};
  json v = json_parse_or_discarded(*text);
  if (!v.is_object()) return {};
  auto e = v.find("enable");
  auto s = v.find("server");
  auto o = v.find("override");
  if (e == v.end() || s == v.end() || o == v.end()) return {};
  // The range is checked before the cast: 4294967296 would otherwise be cut to 0 and pass as a
  // real value. A negative or fractional enable is not an unsigned number and is refused as well.
  if (!e->is_number_unsigned() || e->get<uint64_t>() > 0xFFFFFFFFull || !s->is_string() || !o->is_string())
    return {};
  return {static_cast<uint32_t>(e->get<uint64_t>()), s->get<std::string>(), o->get<std::string>()};
}

void write_backup(const ProxySettings& b) {
  ordered_json v;
  v["enable"] = b.enable;
  v["server"] = b.server;
  v["override"] = b.override;
  shell::save_json_file(proxy_backup_path(), v);
}

bool backup_exists() {
  // With the error code, a failing file system reads as "no backup" instead of throwing out of a
  // switch.
  std::error_code ec;
  return fs::exists(proxy_backup_path(), ec);
}

// The settings write. With keep_off_server (restores), a switched-off triple whose server is the
// user's own (not ours) writes that server back, so an address the user had entered is not lost.
void write_settings(const ProxySettings& s, bool keep_off_server) {
  (void)os::registry_set_dword(kKey, "ProxyEnable", s.enable);
  if (s.enable == 0) {
    if (keep_off_server && !trim(s.server).empty() && !server_is_ours(s.server))
      (void)os::registry_set_string(kKey, "ProxyServer", s.server);
    else if (server_is_ours(read_server()))
      (void)os::registry_set_string(kKey, "ProxyServer", "");
  } else if (s.enable == 1 && !s.server.empty()) {
    (void)os::registry_set_string(kKey, "ProxyServer", s.server);
  }
  if (!s.override.empty()) (void)os::registry_set_string(kKey, "ProxyOverride", s.override);
  refresh_internet_settings();
}

// The first entry of an enabled proxy, with a "scheme=" prefix cut off; none when off or empty.
struct Entry {
  std::string address;
  bool socks = false;
};

std::optional<Entry> active_entry(const ProxySettings& s) {
  std::string_view server = trim(s.server);
  if (s.enable != 1 || server.empty()) return std::nullopt;
  // "http=a:80;https=b:81" gives the entry "http=a:80", then the address "a:80" with socks false.
  // Without a semicolon find returns npos and substr takes the whole text.
  std::string_view first = trim(server.substr(0, server.find(';')));
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return Entry{std::string(first), false};
  bool socks = ascii_lower(trim(first.substr(0, eq))) == "socks";
  return Entry{std::string(trim(first.substr(eq + 1))), socks};
}

// The port of "127.0.0.1:N" or "localhost:N" (any letter case), 1..65535.
std::optional<uint16_t> local_proxy_port(std::string_view address) {
  std::string low = ascii_lower(address);
  // Both prefixes are ten characters long, so one offset serves both: "localhost:7890" leaves
  // "7890". A text of ten characters or fewer has no room for a port.
  if (low.size() <= 10 || !(low.starts_with("127.0.0.1:") || low.starts_with("localhost:"))) return std::nullopt;
  auto port = parse_u64(std::string_view(low).substr(10));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// Callers hold SWITCH_LOCK, except the fault path when its wait runs out. Without a backup the
// only thing to undo is an enabled proxy that points to us; with one, the live settings decide
// whether it is written back or just dropped.
bool restore_locked() {
  ProxySettings cur = read_proxy_settings();
  bool ours = server_is_ours(cur.server);
  bool held = backup_exists();
  shell::append_app_log(fmt::format("[sysproxy] 检查 backup={} enable={} server='{}' ours={}", bool_text(held),
                                    cur.enable, cur.server, bool_text(ours)));
  if (!held) {
    if (cur.enable == 1 && ours) {
      write_proxy_settings(0, "", "");
      shell::append_app_log("[sysproxy] 无备份但检测到指向本程序的代理，已关闭");
      return true;
    }
    return false;
  }
  // A damaged backup arrives as 0, "", "", so restoring it switches the proxy off and clears our
  // address.
  ProxySettings b = read_backup();
  std::error_code ec;
  // A proxy that is on with a foreign server was set after our switch and is left alone. One that
  // is off is restored even when its server text is foreign, since nobody is using it.
  if (ours || cur.enable != 1) {
    write_settings(b, true);
    // Removed only after the settings are written: if the program dies in between, the next
    // restore still finds the user's values.
    fs::remove(proxy_backup_path(), ec);
    shell::append_app_log(fmt::format("[sysproxy] 已还原 enable={} server={}", b.enable, b.server));
    return true;
  }
  // A backup left here would make the next switch-on skip saving the settings the other program
  // has put in place.
  fs::remove(proxy_backup_path(), ec);
  shell::append_app_log("[sysproxy] 系统代理已被其他程序改写，跳过还原");
  return false;
}

// The exit address changes with the proxy, whichever way it was switched.
void after_switch() { subs::ip_refresh(); }

}  // namespace

bool server_is_ours(std::string_view server) { return server.find(kOurProxy) != std::string_view::npos; }

ProxySettings read_proxy_settings() {
  return {read_enable(), read_server(), os::registry_get_string(kKey, "ProxyOverride").value_or("")};
}

// With enable 0 the given server is not stored; the call only empties ProxyServer when it holds
// our address.
void write_proxy_settings(uint32_t enable, std::string_view server, std::string_view override) {
  write_settings({enable, std::string(server), std::string(override)}, false);
}

void disable_system_proxy() {
  (void)os::registry_set_dword(kKey, "ProxyEnable", 0);
  (void)os::registry_set_string(kKey, "ProxyServer", "");
  refresh_internet_settings();
}

void refresh_internet_settings() {
  (void)os::inet_settings_changed();
  (void)os::inet_refresh();
}

bool proxy_points_to_self(uint32_t enable, std::string_view server) {
  return enable == 1 && !trim(server).empty() && server_is_ours(server);
}

fs::path proxy_backup_path() { return shell::data_dir() / "proxy_backup.json"; }

bool restore_system_proxy() {
  std::lock_guard g(SWITCH_LOCK);
  return restore_locked();
}

bool local_port_open(uint16_t port) {
  return os::tcp_connect_ok("127.0.0.1", port, std::chrono::milliseconds(350));
}

bool heal_system_proxy() {
  std::lock_guard g(SWITCH_LOCK);
  auto entry = active_entry(read_proxy_settings());
  if (!entry) return false;
  auto port = local_proxy_port(entry->address);
  if (!port) return false;
  if (local_port_open(*port)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (local_port_open(*port)) return false;
  shell::append_app_log(
      fmt::format("[heal] 系统代理指向 {} 但该端口无人监听，判定为残留，已关闭系统代理", entry->address));
  disable_system_proxy();
  return true;
}

// Each step catches what the one before can leave: a restored backup may itself name a dead local
// port, which the heal switches off, and the last check removes our address even if something
// still accepts on that port. The heal locks SWITCH_LOCK again on this thread, which only a
// recursive mutex allows.
void system_proxy_exit_fallback() {
  std::lock_guard g(SWITCH_LOCK);
  restore_locked();
  heal_system_proxy();
  ProxySettings now = read_proxy_settings();
  if (proxy_points_to_self(now.enable, now.server)) {
    disable_system_proxy();
    shell::append_app_log("[sysproxy] 退出兜底：代理仍指向本程序端口，已强制关闭");
  }
}

void panic_proxy_steps() {
  // If the faulting thread already holds the mutex, the timed lock succeeds at once because the
  // mutex is recursive. The guard unlocks on return only when the wait succeeded.
  std::unique_lock g(SWITCH_LOCK, std::defer_lock);
  // Best effort without the lock: a stuck switch must not keep the user's proxy pointing at us.
  (void)g.try_lock_for(std::chrono::seconds(2));
  restore_locked();
  ProxySettings now = read_proxy_settings();
  if (proxy_points_to_self(now.enable, now.server)) disable_system_proxy();
}

std::string SystemProxy::url() const { return (socks ? "socks5h://" : "http://") + address; }

std::optional<SystemProxy> outgoing_system_proxy() {
  auto entry = active_entry(read_proxy_settings());
  // The entry "socks=" leaves an empty address and "proxy" names no port; both count as no proxy.
  if (!entry || entry->address.empty() || entry->address.find(':') == std::string::npos) return std::nullopt;
  return SystemProxy{entry->address, entry->socks};
}

bool sys_proxy_get() {
  return read_enable() == 1 && read_server().find("17890") != std::string::npos;
}

expected<bool, std::string> sys_proxy_set(bool enable) {
  std::lock_guard g(SWITCH_LOCK);
  if (enable) {
    // A backup already held comes from an earlier switch-on and has the user's real settings, so
    // it must not be replaced while our address is in the registry.
    if (!backup_exists()) {
      ProxySettings cur = read_proxy_settings();
      // If our address is already set and no backup exists, the user's own server is unknown. The
      // backup then says "off" and keeps only the bypass list, so a later restore cannot bring our
      // address back.
      ProxySettings b = server_is_ours(cur.server) ? ProxySettings{0, "", cur.override} : cur;
      write_backup(b);
      shell::append_app_log(fmt::format("[sysproxy] 已备份原始设置 enable={} server={}", b.enable, b.server));
    }
    // ProxyEnable is written last, so a failed server or bypass write returns before this call
    // turns the proxy on. The backup stays on disk for the next restore.
    if (auto r = os::registry_set_string(kKey, "ProxyServer", kOurProxy); !r) return unexpected(r.error());
    if (auto r = os::registry_set_string(kKey, "ProxyOverride", PROXY_BYPASS_LIST); !r) return unexpected(r.error());
    if (auto r = os::registry_set_dword(kKey, "ProxyEnable", 1); !r) return unexpected(r.error());
    refresh_internet_settings();
    // The traffic shown since switching on counts from here.
    PROXY_ON_UP_BASE = TRAFFIC_UP_TOTAL.load();
    PROXY_ON_DOWN_BASE = TRAFFIC_DOWN_TOTAL.load();
    shell::append_app_log("[sysproxy] 开启");
  } else {
    restore_locked();
    shell::append_app_log("[sysproxy] 关闭并还原");
  }
  after_switch();
  return enable;
}

}  // namespace qv::core
