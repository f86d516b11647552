#pragma once
// Who may use the page server: only the program's own windows. A one-time launch ticket in the
// first address is exchanged for a session cookie (HttpOnly, SameSite=Strict); every request needs
// that cookie, every call (a POST to the bridge) also the per-run invoke key, and the Host and any
// Origin must be the server's own, so another local program or a web page in a browser (DNS
// rebinding, cross-site requests) gets nothing. The checks live in one function, in a fixed order.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

struct GuardRequest {
  std::string_view method;
  std::string_view path;
  std::string_view peer;    // the remote address
  std::string_view host;    // Host header
  std::string_view origin;  // Origin header, "" when absent
  std::string_view cookie;  // Cookie header
  std::string_view key;     // invoke-key header
  std::string_view ticket;  // the ticket query parameter, "" when absent
  bool is_call = false;     // a bridge call, which needs the key
};

enum class Access { allow, redeem, refuse };

struct Verdict {
  Access access = Access::refuse;
  std::string reason;  // why it was refused; never holds a secret
};

class AccessGuard {
 public:
  explicit AccessGuard(uint16_t port);

  uint16_t port() const { return port_; }
  const std::string& invoke_key() const { return key_; }
  std::string cookie_name() const;
  // A fresh one-time ticket for a launch address.
  std::string issue_ticket();

  // The checks, in this order: the peer is loopback; the ticket (redeem) or the session cookie;
  // the Host is this server; an Origin, when sent, is this server; a call carries the invoke key.
  Verdict check(const GuardRequest& r) const;
  // Uses up the ticket of a request that check() let redeem, and answers the new session's cookie
  // value; "" when the ticket was used up meanwhile.
  std::string redeem(std::string_view ticket);

 private:
  bool ticket_valid(std::string_view ticket) const;
  bool session_valid(std::string_view cookie_header) const;

  uint16_t port_;
  std::string key_;
  mutable std::mutex lock_;
  std::vector<std::string> tickets_;
  std::vector<std::string> sessions_;
};

// Run-log lines for refused requests, so a flood of them cannot push everything else out of the
// log: the first at once, then at most one line per window, for the latest refusal with the number
// of refusals it stands for.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration window) : window_(window) {}
  // A refusal (method, path and reason); the line to write now, if any.
  std::optional<std::string> refused(std::string what, Clock::time_point now);
  // When the line for the refusals held back is due; none when none are held.
  std::optional<Clock::time_point> due() const;
  // That line, once it is due.
  std::optional<std::string> flush(Clock::time_point now);

 private:
  std::string line(const std::string& what, size_t count) const;
  Clock::duration window_;
  std::optional<Clock::time_point> last_line_;
  std::string latest_;
  size_t held_ = 0;
};

// Equal texts, in time that does not depend on where they differ.
bool secret_equal(std::string_view a, std::string_view b);
// The value of one cookie in a Cookie header, "" when absent.
std::string_view cookie_value(std::string_view header, std::string_view name);
bool loopback_address(std::string_view addr);

}  // namespace qv::host
