#pragma once
// JSON as the program writes it: objects built as values keep their members in ascending byte order
// (nlohmann::json's std::map), records with a fixed field list use ordered_json.
#include <nlohmann/json.hpp>
#include <string>

namespace qv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Two-space indented, no trailing line feed; invalid UTF-8 in strings is replaced, never thrown on.
std::string json_pretty(const json& v);
std::string json_pretty(const ordered_json& v);
// One line, no spaces.
std::string json_compact(const json& v);
std::string json_compact(const ordered_json& v);

// Parses text; answers a discarded value (is_discarded()) for text that is not JSON.
json json_parse_or_discarded(std::string_view text);

}  // namespace qv
