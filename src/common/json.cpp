#include "common/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "common/text.h"

namespace qv {

std::string json_pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }
std::string json_pretty(const ordered_json& v) {
  return v.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
namespace {

// The binary subtype that marks a raw JSON text.
constexpr std::uint64_t kRawSubtype = 0x524A;  // "RJ"

// An indent of -1 selects the one-line form; the replace handler writes U+FFFD for bad UTF-8,
// where the default one would throw.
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
  // After a final backslash i is already past the end, so the size is answered, not i.
  return s.size();
}

// Index just past the value that starts at s[i].
size_t skip_value(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '"') return skip_string(s, i);
  // Braces and brackets share one counter, which is enough for text known to be valid.
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Strings are skipped whole, so brackets and commas inside them do not count; minus one
      // because the loop's ++i follows.
      i = skip_string(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // At depth 0 a closer belongs to the container around a bare scalar: in {"a":12} the value
      // 12 ends before the brace.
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
    // The object is put together by hand only when a direct member is raw; otherwise the library
    // writes it whole, and would write a deeper raw value as a binary one.
    bool raw_member = false;
    for (auto& m : v) raw_member |= is_raw_json(m);
    if (raw_member) {
      std::string out = "{";
      for (auto& [k, m] : v.items()) {
        if (out.size() > 1) out += ',';
        // The key goes through the writer for its quotes and escapes; the recursion writes a raw
        // member as its text.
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

std::string json_string_text(std::string_view s) {
  // Bytes that are not valid UTF-8 are replaced as the writer does; such text is not worth a fast path.
  if (!valid_utf8(s)) return dump_compact(json(std::string(s)));
  std::string out;
  // Room for the two quotes and one escape in sixteen bytes: 1600 bytes reserve 1702. More escapes
  // just make the string grow.
  out.reserve(s.size() + s.size() / 16 + 2);
  out += '"';
  // Start of the run of bytes not yet copied. For a"b the quote at 1 copies a, writes \" and sets
  // plain to 2; the b is copied after the loop.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s, plain);
  out += '"';
  return out;
}

namespace {

// Reads exactly four hex digits of either case, so "00e9" gives 233; none when the text ends
// sooner or holds another character.
std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

std::optional<std::string> json_string_value(std::string_view s) {
  // A lone quote mark is both front and back, hence the length test.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(body.size());
  size_t plain = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The last quote is already cut off, so in "\" the body is a single backslash and fails here.
    if (c != '\\' || i + 1 >= body.size()) return std::nullopt;  // a bare quote or control byte, or a cut escape
    out.append(body, plain, i - plain);
    char e = body[++i];
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = hex4(body, i + 1);
        // A low surrogate may only follow a high one, so it is refused as the first of a pair.
        if (!hi || (*hi >= 0xDC00 && *hi <= 0xDFFF)) return std::nullopt;
        // i stood on the u and now stands on the last digit; the loop's ++i leaves the escape. The
        // 6 below does the same for the second half of a pair.
        i += 4;
        uint32_t cp = *hi;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') return std::nullopt;
          auto lo = hex4(body, i + 3);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
    plain = i + 1;
  }
  out.append(body, plain);
  // Bytes from 0x80 up were copied unexamined, so the result is checked once as a whole.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index just past the string literal that starts at s[i] == '"'; npos when it is not a valid one.
size_t valid_string_end(std::string_view s, size_t i) {
  size_t start = ++i;
  // Set once a byte from 0x80 up is seen, so that a pure ASCII string is spared the second pass
  // for UTF-8.
  bool high = false;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (high && !valid_utf8(s.substr(start, i - start))) return std::string_view::npos;
      return i + 1;
    }
    if (c < 0x20) return std::string_view::npos;
    if (c >= 0x80) {
      high = true;
    } else if (c == '\\') {
      if (++i >= s.size()) return std::string_view::npos;
      switch (s[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          auto hi = hex4(s, i + 1);
          if (!hi || (*hi >= 0xDC00 && *hi <= 0xDFFF)) return std::string_view::npos;
          i += 4;
          if (*hi >= 0xD800 && *hi <= 0xDBFF) {
            if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u') return std::string_view::npos;
            auto lo = hex4(s, i + 3);
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::string_view::npos;
            i += 6;
          }
          break;
        }
        default:
          return std::string_view::npos;
      }
    }
  }
  return std::string_view::npos;
}

// Index just past the number that starts at s[i]; npos when it is not one.
size_t valid_number_end(std::string_view s, size_t i) {
  auto digits = [&](size_t j) {
    size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    return k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
  // A leading zero ends the integer part: for 012 the answer is the index after the 0, and
  // json_valid then refuses the 1.
  i = s[i] == '0' ? i + 1 : digits(i);
  if (i < s.size() && s[i] == '.') {
    size_t k = digits(i + 1);
    // A point needs a digit after it, so "1." fails; the exponent below has the same rule, so
    // "1e+" fails.
    if (k == i + 1) return std::string_view::npos;
    i = k;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t k = digits(i);
    if (k == i) return std::string_view::npos;
    i = k;
  }
  return i;
}

}  // namespace

bool json_valid(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  // The open containers, innermost last: '{' or '['. Iterative, so depth costs no stack.
  std::string open;
  size_t i = skip_ws(s, 0);
  // A member's key and its colon at s[i]; i moves to the value.
  auto member_key = [&] {
    // A failure can leave i at npos, so the caller must give up at once and not use i.
    if (i >= s.size() || s[i] != '"' || (i = valid_string_end(s, i)) == npos) return false;
    i = skip_ws(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    i = skip_ws(s, i + 1);
    return true;
  };
  // Each turn needs a value at s[i]. A non-empty container goes round again for its first value; a
  // finished value falls into the inner loop, which closes containers until a comma asks for the
  // next one.
  for (;;) {
    // A value at s[i].
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skip_ws(s, i + 1);
      // Only here may a container close without a value before it. After a comma a value or key
      // must follow, so [1,] fails.
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
      } else {
        if (c == '{' && !member_key()) return false;
        continue;
      }
    } else if (c == '"') {
      if ((i = valid_string_end(s, i)) == npos) return false;
    } else if (c == '-' || is_digit(c)) {
      if ((i = valid_number_end(s, i)) == npos) return false;
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      // A longer word such as truex fails in the inner loop, which finds x where a comma, a closer
      // or the end must stand.
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      return false;
    }
    // After a value: the next member or item, or the end of containers.
    for (;;) {
      i = skip_ws(s, i);
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      i = skip_ws(s, i + 1);
      if (open.back() == '{' && !member_key()) return false;
      break;
    }
  }
}

namespace {

// Builds the tree as nlohmann's own reader does, counting values and depth on the way, and stops
// at the first one past a limit.
class BoundedReader {
 public:
  BoundedReader(json& out, const JsonReadLimits& limits) : dom_(out, false), limits_(limits) {}
  const JsonReadFailure& failure() const { return failure_; }

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return value() && dom_.number_float(v, s); }
  bool string(std::string& v) { return value() && dom_.string(v); }
  bool binary(json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!open()) return false;
    if (limits_.unique_keys) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    if (limits_.unique_keys && !keys_.back().insert(k).second) return fail(JsonReadFailure::duplicate_key);
    return dom_.key(k);
  }
  bool end_object() {
    if (limits_.unique_keys) keys_.pop_back();
    return --depth_, dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    failure_ = {JsonReadFailure::syntax, byte, 0};
    return false;
  }

 private:
  bool fail(JsonReadFailure::Kind kind) {
    failure_ = {kind, 0, kind == JsonReadFailure::too_deep ? limits_.max_depth : limits_.max_values};
    return false;
  }
  bool value() { return ++values_ <= limits_.max_values || fail(JsonReadFailure::too_many); }
  bool open() { return value() && (++depth_ <= limits_.max_depth || fail(JsonReadFailure::too_deep)); }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const JsonReadLimits& limits_;
  std::vector<std::set<std::string>> keys_;  // of the open objects, innermost last
  size_t values_ = 0, depth_ = 0;
  JsonReadFailure failure_;
};

}  // namespace

expected<json, JsonReadFailure> json_read(std::string_view text, const JsonReadLimits& limits) {
  json out;
  BoundedReader reader(out, limits);
  if (json::sax_parse(text.begin(), text.end(), &reader)) return out;
  return unexpected(reader.failure());
}

std::string json_read_failure_text(const JsonReadFailure& f) {
  switch (f.kind) {
    case JsonReadFailure::too_deep: return fmt::format("嵌套超过 {} 层", f.limit);
    case JsonReadFailure::too_many: return fmt::format("值超过 {} 个", f.limit);
    case JsonReadFailure::duplicate_key: return "同一个对象里有重复的键";
    case JsonReadFailure::syntax: break;
  }
  return fmt::format("不是有效的 JSON（第 {} 字节处出错）", f.byte);
}

json json_parse_or_discarded(std::string_view text) {
  auto v = json_read(text);
  return v ? std::move(*v) : json(json::value_t::discarded);
}

json raw_json(std::string_view text) {
  // From bytes to bytes, so the copy is one block move, not a conversion of each character.
  auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The value owns its copy, so text may go away after the call.
  return json::binary(json::binary_t::container_type(bytes, bytes + text.size()), kRawSubtype);
}

bool is_raw_json(const json& v) {
  // The order matters: get_binary throws on a value that is not binary.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

// The view points into v, which must outlive it and stay unchanged. Test is_raw_json first, as
// get_binary throws on other types.
std::string_view raw_json_text(const json& v) {
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// This parse throws on bad text, unlike json_parse_or_discarded.
json json_materialize(const json& v) { return is_raw_json(v) ? json::parse(raw_json_text(v)) : v; }

// Answers a view into s, from the first member that matches, whereas the parser keeps the last of
// two equal keys.
std::optional<std::string_view> json_member_text(std::string_view s, std::string_view key) {
  size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_ws(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = skip_string(s, i);
    // key_end is past the closing quote: for "ab" at 1 it is 5, and 5 - 1 - 2 leaves the two bytes
    // of the key.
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
