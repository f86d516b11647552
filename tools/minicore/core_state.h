#pragma once
// The running core: the configuration in force, group selections, the mode, routing, dialing
// through proxies and chains, traffic totals, tracked connections and delay history.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "config.h"
#include "os/socket.h"

namespace qv::minicore {

using Clock = std::chrono::steady_clock;

// A dial refused by a REJECT target (as opposed to a failed one).
inline constexpr const char* kRejected = "rejected by rule";
// A dial that ran out of time; delay tests answer 408 for it.
bool is_timeout_error(const std::string& e);

struct Route {
  std::string target;  // proxy, group or built-in name
  std::string rule;    // "Match", "DomainSuffix", ... ("" outside rule mode)
  std::string payload;
};

struct ConnInfo {
  std::string type;  // "HTTP", "HTTPS", "Socks5"
  os::Endpoint source;
  std::string host;  // domain, "" when the client named an address
  std::string dst_ip;
  uint16_t dst_port = 0;
  std::vector<std::string> chains;
  Route route;
};

// One tracked connection: counted, listed, and closable from the controller.
class TrackedConn {
 public:
  TrackedConn(std::string id, ConnInfo info, std::string start) : id_(std::move(id)), info_(std::move(info)), start_(std::move(start)) {}
  const std::string& id() const { return id_; }
  void attach(os::Socket* s);
  void detach(os::Socket* s);
  // Wakes both ends; the owner's threads then see errors and finish.
  void kill();
  bool killed() const { return killed_; }
  void set_dst_ip(const std::string& ip);
  json to_json() const;
  std::atomic<uint64_t> upload{0}, download{0};

 private:
  std::string id_;
  ConnInfo info_;
  std::string start_;
  mutable std::mutex m_;
  std::vector<os::Socket*> sockets_;
  std::atomic<bool> killed_{false};
};

class Core;
// Registers on construction, removes itself when the connection ends.
class ConnHandle {
 public:
  ConnHandle(Core& core, ConnInfo info);
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  TrackedConn& operator*() const { return *conn_; }
  TrackedConn* operator->() const { return conn_.get(); }
  void add_up(size_t n);
  void add_down(size_t n);

 private:
  Core& core_;
  std::shared_ptr<TrackedConn> conn_;
};

struct DelayRecord {
  std::string time;
  int64_t delay = 0;
};

class Core {
 public:
  explicit Core(std::filesystem::path home);

  const std::filesystem::path& home() const { return home_; }
  std::shared_ptr<const Config> config() const;
  // Replaces the configuration in force: selections start anew unless the file asks to keep them.
  void install(std::shared_ptr<const Config> cfg);

  std::string mode() const;
  void set_mode(const std::string& m);

  // The member a group currently uses.
  std::string now(const Config& cfg, const GroupDef& g) const;
  // 404 / 400 texts of the controller, or success.
  expected<void, std::pair<int, std::string>> select(const std::string& group, const std::string& member);

  Route route(const Config& cfg, const std::string& host, const std::string& dst_ip, uint16_t port,
              const os::Endpoint& src, const std::string& forced) const;
  // Innermost proxy first, the outer groups after it.
  std::vector<std::string> chain_names(const Config& cfg, const std::string& name) const;
  // A socket that leads to host:port through the named proxy, group or built-in.
  expected<os::Socket, std::string> dial(const Config& cfg, const std::string& name, const std::string& host,
                                         uint16_t port, Clock::time_point deadline) const;

  // Traffic since this process started.
  std::atomic<uint64_t> up_total{0}, down_total{0};

  std::shared_ptr<TrackedConn> add_conn(ConnInfo info);
  void remove_conn(const std::string& id);
  std::vector<std::shared_ptr<TrackedConn>> conns() const;
  void close_conn(const std::string& id);
  void close_all_conns();

  void record_delay(const std::string& name, int64_t delay);
  std::vector<DelayRecord> history(const std::string& name) const;

  json proxies_json(const Config& cfg) const;
  json proxy_json(const Config& cfg, const std::string& name) const;

 private:
  expected<os::Socket, std::string> dial_depth(const Config& cfg, const std::string& name, const std::string& host,
                                               uint16_t port, Clock::time_point deadline, int depth) const;
  expected<os::Socket, std::string> dial_proxy(const Config& cfg, const ProxyDef& p, const std::string& host,
                                               uint16_t port, Clock::time_point deadline, int depth) const;
  const ProxyDef* leaf(const Config& cfg, const std::string& name, int depth) const;
  void load_selection_cache(const Config& cfg);
  void save_selection_cache() const;

  std::filesystem::path home_;
  mutable std::mutex m_;
  std::shared_ptr<const Config> cfg_;
  std::string mode_ = "rule";
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::shared_ptr<TrackedConn>> conns_;
  std::map<std::string, std::deque<DelayRecord>> history_;
};

std::string rfc3339_now();
std::string new_uuid();

}  // namespace qv::minicore
