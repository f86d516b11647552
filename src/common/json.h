#pragma once
// JSON as the program writes it: objects built as values keep their members in ascending byte order
// (nlohmann::json's std::map), records with a fixed field list use ordered_json.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Two-space indented, no trailing line feed; invalid UTF-8 in strings is replaced, never thrown on.
std::string json_pretty(const json& v);
std::string json_pretty(const ordered_json& v);
// One line, no spaces. A raw value (below) is written as its text, as the whole value or as a direct
// member of an object (an answer's envelope).
std::string json_compact(const json& v);
std::string json_compact(const ordered_json& v);

// The JSON text of a string exactly as json_compact writes it, made in one pass over runs of plain
// bytes: for texts of tens of megabytes (the core's configuration) where the writer's per-byte walk
// is slow.
std::string json_string_text(std::string_view s);

// The string that a JSON string literal (quotes included, nothing around it) stands for, decoded in
// one pass; none when the text is not exactly one valid literal.
std::optional<std::string> json_string_value(std::string_view literal);

// Whether text is one JSON value (white space around it allowed), as strictly as the parser reads
// it, checked in one pass without building anything: for answers of megabytes passed on as text.
// Unlike the parser it refuses a leading byte-order mark, which would break the text it goes into.
bool json_valid(std::string_view text);

// How deep any JSON read from outside may nest (objects and arrays together). The trees the program
// copies and writes out are walked recursively, so a deeper one could exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;

struct JsonReadLimits {
  size_t max_depth = kMaxJsonDepth;
  size_t max_values = SIZE_MAX;  // values of any kind, containers included
  bool unique_keys = false;      // a member given twice in one object fails
};
struct JsonReadFailure {
  enum Kind { syntax, too_deep, too_many, duplicate_key } kind = syntax;
  size_t byte = 0;   // where the syntax error was found
  size_t limit = 0;  // the limit that was passed
};
// Reads one JSON value within the limits, stopping at the first thing past them. The text goes
// through nlohmann's own reader, which keeps its place without recursion.
expected<json, JsonReadFailure> json_read(std::string_view text, const JsonReadLimits& limits = {});
// A short description of a failure that quotes nothing of the text.
std::string json_read_failure_text(const JsonReadFailure& f);

// Parses text within the default limits; answers a discarded value (is_discarded()) for text that
// is not JSON or nests too deep.
json json_parse_or_discarded(std::string_view text);

// A JSON answer kept as the text it arrived in, so a large reply (the core's node and connection
// lists) goes to the page without being parsed and written again. The text must be valid JSON.
json raw_json(std::string_view text);
bool is_raw_json(const json& v);
std::string_view raw_json_text(const json& v);
// The value itself: a raw value parsed, anything else as it is.
json json_materialize(const json& v);

// In the text of a JSON object (already known to be valid), the text of the value of the top-level
// member key; none when the text is not an object or has no such member.
std::optional<std::string_view> json_member_text(std::string_view object_text, std::string_view key);

}  // namespace qv
