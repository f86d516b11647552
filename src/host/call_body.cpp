#include "host/call_body.h"

#include <fmt/format.h>

namespace qv::host {

expected<json, std::string> parse_call_body(std::string_view body) {
  auto v = json_read(body, {.max_depth = kMaxCallDepth, .max_values = kMaxCallValues});
  if (v) return std::move(*v);
  if (v.error().kind == JsonReadFailure::syntax) return unexpected(std::string("调用格式不对"));
  return unexpected(fmt::format("调用内容过于复杂：嵌套超过 {} 层或值超过 {} 个", kMaxCallDepth, kMaxCallValues));
}

}  // namespace qv::host
