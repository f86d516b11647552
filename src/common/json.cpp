#include "common/json.h"

namespace qv {

std::string json_pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }
std::string json_pretty(const ordered_json& v) {
  return v.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
namespace {

// The binary subtype that marks a raw JSON text.
constexpr std::uint64_t kRawSubtype = 0x524A;  // "RJ"

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string that starts at s[i] == '"'.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Index just past the value that starts at s[i].
size_t skip_value(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '"') return skip_string(s, i);
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

}  // namespace

std::string json_compact(const json& v) {
  if (is_raw_json(v)) return std::string(raw_json_text(v));
  if (v.is_object()) {
    bool raw_member = false;
    for (auto& m : v) raw_member |= is_raw_json(m);
    if (raw_member) {
      std::string out = "{";
      for (auto& [k, m] : v.items()) {
        if (out.size() > 1) out += ',';
        out += dump_compact(json(k)) + ':' + json_compact(m);
      }
      return out + '}';
    }
  }
  return dump_compact(v);
}
std::string json_compact(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json json_parse_or_discarded(std::string_view text) {
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

json raw_json(std::string_view text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

bool is_raw_json(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

std::string_view raw_json_text(const json& v) {
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

json json_materialize(const json& v) { return is_raw_json(v) ? json::parse(raw_json_text(v)) : v; }

std::optional<std::string_view> json_member_text(std::string_view s, std::string_view key) {
  size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_ws(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = skip_string(s, i);
    std::string_view k = s.substr(i + 1, key_end - i - 2);
    bool match = k == key;
    if (!match && k.find('\\') != std::string_view::npos) match = json::parse(s.substr(i, key_end - i)) == key;
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_ws(s, i + 1);
    size_t end = skip_value(s, i);
    if (match) return s.substr(i, end - i);
    i = skip_ws(s, end);
    if (i < s.size() && s[i] == ',') i = skip_ws(s, i + 1);
  }
  return std::nullopt;
}

}  // namespace qv
