#include "host/call_body.h"

#include <fmt/format.h>

namespace qv::host {

expected<json, std::string> parse_call_body(std::string_view body) {
  auto v = json_read(body, {.max_depth = kMaxCallDepth, .max_values = kMaxCallValues});
  if (v) return std::move(*v);
  if (v.error().kind == JsonReadFailure::syntax) return unexpected(std::string("调用格式不对"));
  return unexpected(fmt::format("调用内容过于复杂：嵌套超过 {} 层或值超过 {} 个", kMaxCallDepth, kMaxCallValues));
}

bool CallBodyBudget::take(size_t n, Clock::time_point until) {
  std::unique_lock g(lock_);
  if (!freed_.wait_until(g, until, [&] { return used_ + n <= total_; })) return false;
  used_ += n;
  return true;
}

void CallBodyBudget::give(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard g(lock_);
    used_ -= n;
  }
  freed_.notify_all();
}

}  // namespace qv::host
