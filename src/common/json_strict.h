#pragma once
// Strict reading of the JSON stores: a store either reads completely, with every member of the type
// its record fixes, or not at all (its caller then uses the store's default).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/json.h"

namespace qv {

// The text must be UTF-8; any number of leading byte-order marks are skipped. A member given twice
// in one object, nesting deeper than kMaxJsonDepth, or anything but white space after the value, is
// a failure.
expected<json, std::string> parse_json_strict(std::string_view text);

// Typed members of one object, failing sticky: after the first missing member or wrong type
// (a null included) ok() is false and the values read are placeholders. Members not asked for are
// ignored. A member with a fallback may be absent; one without is required.
class JsonFields {
 public:
  explicit JsonFields(const json& object) : obj_(object), ok_(object.is_object()) {}
  bool ok() const { return ok_; }

  std::string text(std::string_view key, std::optional<std::string_view> fallback = std::nullopt);
  bool boolean(std::string_view key, std::optional<bool> fallback = std::nullopt);
  uint64_t u64(std::string_view key, std::optional<uint64_t> fallback = std::nullopt);
  // Absent or null are none; anything but a fitting integer fails.
  std::optional<uint64_t> u64_or_null(std::string_view key);
  std::optional<int64_t> i64_or_null(std::string_view key);
  // The array member, or null (and failed) when it is absent or not an array.
  const json* array(std::string_view key);
  // Each element of the array member read by read(JsonFields&); one element that fails fails all.
  template <class Read>
  auto list(std::string_view key, Read read) -> std::vector<decltype(read(std::declval<JsonFields&>()))> {
    std::vector<decltype(read(std::declval<JsonFields&>()))> out;
    const json* a = array(key);
    if (!a) return out;
    for (const json& element : *a) {
      JsonFields e(element);
      auto v = read(e);
      if (!e.ok()) return ok_ = false, decltype(out){};
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  const json* find(std::string_view key) const;
  const json* present(std::string_view key, bool required);
  const json& obj_;
  bool ok_;
};

}  // namespace qv
