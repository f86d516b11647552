/*
 * Decides whether a request may reach the page server and thins out the log lines for those
 * refused. A launch ticket is issued, accepted by check() and then spent by redeem(), which
 * answers the session value that later requests carry in their cookie. Tickets and sessions are
 * kept oldest first under one mutex, while the port and the key are set at construction.
 * RefusalLog has no lock and takes the time from its caller, so its calls must not overlap.
 */
#include "host/guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/random.h"
#include "common/text.h"

namespace qv::host {
namespace {

// Outstanding tickets and sessions are few; the oldest go first beyond these.
constexpr size_t kMaxTickets = 8;
constexpr size_t kMaxSessions = 32;

bool any_equal(const std::vector<std::string>& list, std::string_view v) {
  bool found = false;
  // The comparison stands left of ||, so it runs for each entry even after a match; swapped, the
  // rest would be skipped.
  for (auto& s : list) found = secret_equal(s, v) || found;  // no early exit
  return found;
}

}  // namespace

bool secret_equal(std::string_view a, std::string_view b) {
  // Two empty texts count as unequal, so an absent cookie or key matches nothing.
  if (a.size() != b.size() || a.empty()) return false;
  // Every byte is looked at, so the time taken tells nothing of where they differ.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2", whose space trim drops; without
    // a semicolon the loop ends.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) return trim(part.substr(eq + 1));
  }
  return {};
}

bool loopback_address(std::string_view addr) {
  if (addr.starts_with("::ffff:")) addr.remove_prefix(7);
  return addr.starts_with("127.") || addr == "::1";
}

AccessGuard::AccessGuard(uint16_t port) : port_(port), key_(random_hex(16)) {}

std::string AccessGuard::cookie_name() const { return "qv_session_" + std::to_string(port_); }

std::string AccessGuard::issue_ticket() {
  std::string t = random_hex(16);
  std::lock_guard g(lock_);
  tickets_.push_back(t);
  // A ninth ticket pushes out the first, whose address then no longer redeems.
  if (tickets_.size() > kMaxTickets) tickets_.erase(tickets_.begin());
  return t;
}

bool AccessGuard::ticket_valid(std::string_view ticket) const {
  std::lock_guard g(lock_);
  return any_equal(tickets_, ticket);
}

bool AccessGuard::session_valid(std::string_view cookie_header) const {
  std::string_view v = cookie_value(cookie_header, cookie_name());
  std::lock_guard g(lock_);
  return any_equal(sessions_, v);
}

Verdict AccessGuard::check(const GuardRequest& r) const {
  auto refuse = [](std::string why) { return Verdict{Access::refuse, std::move(why)}; };
  if (!loopback_address(r.peer)) return refuse("对端不是本机回环地址");
  // This only looks at the ticket. A spent one falls through to the session cookie, so reloading a
  // launch address still works with a live session.
  bool redeem = !r.ticket.empty() && r.method == "GET" && !r.is_call && ticket_valid(r.ticket);
  if (!redeem && !session_valid(r.cookie)) return refuse("没有有效的会话");
  std::string port = std::to_string(port_);
  if (r.host != "127.0.0.1:" + port && r.host != "localhost:" + port) return refuse("Host 不是本服务");
  if (!r.origin.empty() && r.origin != "http://127.0.0.1:" + port && r.origin != "http://localhost:" + port)
    return refuse("Origin 不是本服务");
  if (r.is_call && !secret_equal(r.key, key_)) return refuse("调用缺少有效的密钥");
  return {redeem ? Access::redeem : Access::allow, ""};
}

std::string AccessGuard::redeem(std::string_view ticket) {
  std::string session = random_hex(16);
  std::lock_guard g(lock_);
  // check() has released the lock since, so the search is repeated; finding and erasing under one
  // lock gives a ticket to just one of two racing requests.
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](auto& t) { return secret_equal(t, ticket); });
  if (it == tickets_.end()) return "";
  tickets_.erase(it);
  sessions_.push_back(session);
  if (sessions_.size() > kMaxSessions) sessions_.erase(sessions_.begin());
  return session;
}

std::string RefusalLog::line(const std::string& what, size_t count) const {
  std::string text = "[host] 拒绝请求 " + what;
  if (count > 1)
    text += fmt::format("（{} 秒内共 {} 次，此为最后一次）",
                        std::chrono::duration_cast<std::chrono::seconds>(window_).count(), count);
  return text;
}

std::optional<std::string> RefusalLog::refused(std::string what, Clock::time_point now) {
  if (last_line_ && now - *last_line_ < window_) {
    ++held_;
    latest_ = std::move(what);
    return std::nullopt;
  }
  // The refusal at hand is not in held_: three held back plus this one make 4.
  std::string text = line(what, held_ + 1);
  held_ = 0;
  last_line_ = now;
  return text;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::due() const {
  if (held_ == 0 || !last_line_) return std::nullopt;
  return *last_line_ + window_;
}

std::optional<std::string> RefusalLog::flush(Clock::time_point now) {
  auto when = due();
  if (!when || now < *when) return std::nullopt;
  // Here latest_ is already counted in held_, so nothing is added.
  std::string text = line(latest_, held_);
  held_ = 0;
  last_line_ = now;
  return text;
}

}  // namespace qv::host
