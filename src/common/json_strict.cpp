/*
 * Reads a store's text into a JSON value, with fixed messages for failures, and then hands out an
 * object's members by type. A reader can ask for its members one after the other and check ok()
 * once at the end: a failure clears the flag and yields a placeholder. Nothing here sets the flag
 * again.
 */
#include "common/json_strict.h"

#include "common/text.h"

namespace qv {

expected<json, std::string> parse_json_strict(std::string_view text) {
  if (!valid_utf8(text)) return unexpected(std::string("not UTF-8"));
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The common parser keeps the last of two equal keys; the stores treat that as damage.
  auto v = json_read(text, {.unique_keys = true});
  if (v) return std::move(*v);
  switch (v.error().kind) {
    case JsonReadFailure::duplicate_key: return unexpected(std::string("a member is given twice"));
    case JsonReadFailure::too_deep: return unexpected(std::string("nested too deep"));
    default: return unexpected(std::string("not JSON"));
  }
}

// The pointer leads into the caller's document, which must outlive it. A non-object has already
// failed in the constructor.
const json* JsonFields::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

const json* JsonFields::present(std::string_view key, bool required) {
  const json* v = find(key);
  if (!v && required) ok_ = false;
  return v;
}

std::string JsonFields::text(std::string_view key, std::optional<std::string_view> fallback) {
  const json* v = present(key, !fallback);
  if (!v) return std::string(fallback.value_or(""));
  if (!v->is_string()) return ok_ = false, std::string();
  return v->get<std::string>();
}

bool JsonFields::boolean(std::string_view key, std::optional<bool> fallback) {
  const json* v = present(key, !fallback);
  if (!v) return fallback.value_or(false);
  if (!v->is_boolean()) return ok_ = false;
  return v->get<bool>();
}

uint64_t JsonFields::u64(std::string_view key, std::optional<uint64_t> fallback) {
  const json* v = present(key, !fallback);
  if (!v) return fallback.value_or(0);
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The parser stores "-0" as a signed integer, so it misses the unsigned test above; -3 goes on
  // to fail.
  if (v->is_number_integer() && v->get<int64_t>() == 0) return 0;  // "-0"
  ok_ = false;
  return 0;
}

std::optional<uint64_t> JsonFields::u64_or_null(std::string_view key) {
  const json* v = find(key);
  // Looked up with find, because present would count the absence as a failure.
  if (!v || v->is_null()) return std::nullopt;
  return u64(key);
}

std::optional<int64_t> JsonFields::i64_or_null(std::string_view key) {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->get<uint64_t>());
  // The parser keeps non-negative numbers as unsigned, and is_number_integer holds for those too.
  // Without the second test 9223372036854775808 would come out negative here instead of failing.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  ok_ = false;
  return std::nullopt;
}

const json* JsonFields::array(std::string_view key) {
  const json* v = present(key, true);
  if (v && !v->is_array()) ok_ = false;
  return v && v->is_array() ? v : nullptr;
}

}  // namespace qv
