#include "common/json.h"

namespace qv {

std::string json_pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }
std::string json_pretty(const ordered_json& v) {
  return v.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
std::string json_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string json_compact(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json json_parse_or_discarded(std::string_view text) {
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace qv
