#include "host/call_body.h"

#include <fmt/format.h>

namespace qv::host {
namespace {

// Builds the tree as nlohmann's own reader does, counting values and depth on the way, and stops
// at the first one past a bound.
class BoundedReader {
 public:
  explicit BoundedReader(json& out) : dom_(out, false) {}
  bool over() const { return over_; }

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return value() && dom_.number_float(v, s);
  }
  bool string(std::string& v) { return value() && dom_.string(v); }
  bool binary(json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value() {
    if (++values_ <= kMaxCallValues) return true;
    over_ = true;
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= kMaxCallDepth) return true;
    over_ = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t values_ = 0, depth_ = 0;
  bool over_ = false;
};

}  // namespace

expected<json, std::string> parse_call_body(std::string_view body) {
  json out;
  BoundedReader reader(out);
  if (json::sax_parse(body.begin(), body.end(), &reader)) return out;
  if (reader.over())
    return unexpected(
        fmt::format("调用内容过于复杂：嵌套超过 {} 层或值超过 {} 个", kMaxCallDepth, kMaxCallValues));
  return unexpected(std::string("调用格式不对"));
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
