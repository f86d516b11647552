#include "common/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace qv {

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.v_ = Bool{b, {}};
  return v;
}
YamlValue YamlValue::integer(int64_t i) {
  YamlValue v;
  v.v_ = Int{i, {}};
  return v;
}
YamlValue YamlValue::unsigned_integer(uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(u));
  YamlValue v;
  v.v_ = Plain{std::to_string(u)};
  return v;
}
YamlValue YamlValue::text(std::string s) {
  YamlValue v;
  v.v_ = Text{std::move(s)};
  return v;
}
YamlValue YamlValue::sequence() { return sequence(Sequence{}); }
YamlValue YamlValue::sequence(Sequence items) {
  YamlValue v;
  v.v_ = std::move(items);
  return v;
}
YamlValue YamlValue::mapping() {
  YamlValue v;
  v.v_ = Mapping{};
  return v;
}

std::optional<bool> YamlValue::as_bool() const {
  if (auto* b = std::get_if<Bool>(&v_)) return b->value;
  return std::nullopt;
}
std::optional<int64_t> YamlValue::as_integer() const {
  if (auto* i = std::get_if<Int>(&v_)) return i->value;
  return std::nullopt;
}
const std::string* YamlValue::as_text() const {
  auto* t = std::get_if<Text>(&v_);
  return t ? &t->text : nullptr;
}
bool YamlValue::is_plain_text() const {
  auto* t = std::get_if<Text>(&v_);
  return t && t->plain;
}
const YamlValue::Sequence* YamlValue::as_sequence() const { return std::get_if<Sequence>(&v_); }
YamlValue::Sequence* YamlValue::as_sequence() { return std::get_if<Sequence>(&v_); }
const YamlValue::Mapping* YamlValue::as_mapping() const { return std::get_if<Mapping>(&v_); }
YamlValue::Mapping* YamlValue::as_mapping() { return std::get_if<Mapping>(&v_); }

std::optional<std::string> YamlValue::scalar_text() const {
  switch (kind()) {
    case Kind::null: {
      const auto& n = std::get<Null>(v_);
      return n.src.empty() ? std::string("null") : n.src;
    }
    case Kind::boolean: {
      const auto& b = std::get<Bool>(v_);
      return b.src.empty() ? std::string(b.value ? "true" : "false") : b.src;
    }
    case Kind::integer: {
      const auto& i = std::get<Int>(v_);
      return i.src.empty() ? std::to_string(i.value) : i.src;
    }
    case Kind::plain:
      return std::get<Plain>(v_).text;
    case Kind::text:
      return std::get<Text>(v_).text;
    default:
      return std::nullopt;
  }
}

namespace {

YamlValue::Entry* find_text_key(YamlValue::Mapping& m, std::string_view key) {
  for (auto& e : m)
    if (auto* k = e.key.as_text(); k && *k == key) return &e;
  return nullptr;
}

}  // namespace

const YamlValue* YamlValue::get(std::string_view key) const { return const_cast<YamlValue*>(this)->get(key); }

YamlValue* YamlValue::get(std::string_view key) {
  auto* m = as_mapping();
  if (!m) return nullptr;
  auto* e = find_text_key(*m, key);
  return e ? &e->value : nullptr;
}

void YamlValue::set(std::string_view key, YamlValue value) {
  if (!is_mapping()) v_ = Mapping{};
  auto& m = std::get<Mapping>(v_);
  if (auto* e = find_text_key(m, key)) {
    e->value = std::move(value);
    return;
  }
  m.push_back(Entry{text(std::string(key)), std::move(value)});
}

bool YamlValue::remove(std::string_view key) {
  auto* m = as_mapping();
  if (!m) return false;
  auto* e = find_text_key(*m, key);
  if (!e) return false;
  if (e != &m->back()) *e = std::move(m->back());
  m->pop_back();
  return true;
}

void YamlValue::push(YamlValue item) {
  if (!is_sequence()) v_ = Sequence{};
  std::get<Sequence>(v_).push_back(std::move(item));
}

size_t YamlValue::size() const {
  if (auto* s = as_sequence()) return s->size();
  if (auto* m = as_mapping()) return m->size();
  return 0;
}

bool operator==(const YamlValue& a, const YamlValue& b) { return a.v_ == b.v_; }

YamlValue yaml_string(std::string text) { return YamlValue::text(std::move(text)); }

void yaml_map_insert(YamlValue& map, std::string_view key, YamlValue value) {
  map.set(key, std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Scalar resolution (YAML 1.2 core schema) and the writer's quoting rule.

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_core_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool is_decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

// Hex, octal, floats and the special floats.
bool is_other_number(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
    return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // [0-9]+(\.[0-9]*)? | \.[0-9]+, then an optional exponent.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::optional<int64_t> decimal_i64(std::string_view s) {
  if (!is_decimal(s)) return std::nullopt;
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Words and shapes that a YAML 1.1 reader (and the core's lenient one) takes for something other
// than a string; quoting them costs nothing.
bool yaml11_special(std::string_view s) {
  static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
                                               "NO", "on", "On",  "ON",  "off", "Off", "OFF", "=",  "<<"};
  for (auto w : words)
    if (s == w) return true;
  // Number-like: sexagesimal, underscores, binary, dates.
  char c0 = s[0];
  if (!(is_digit(c0) || c0 == '-' || c0 == '+' || c0 == '.')) return false;
  for (char c : s)
    if (!(is_hex(c) || c == '_' || c == '.' || c == ':' || c == '-' || c == '+' || c == 'x' || c == 'X' ||
          c == 'o' || c == 'O'))
      return false;
  return true;
}

bool needs_quotes(std::string_view s) {
  return is_core_null(s) || core_bool(s) || is_decimal(s) || is_other_number(s) || yaml11_special(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader: libyaml events into the tree, with the limits checked as the events arrive.

namespace {

// The counts of one document read in parts at once, so that its limits hold for the whole; a part
// that fails stops the others.
struct YamlShared {
  std::atomic<size_t> nodes{0}, alias_nodes{0}, alias_bytes{0};
  std::atomic<bool> failed{false};
};

// By value, not spelling: 007 and 7 are one key.
std::string key_signature(const YamlValue& k) {
  std::optional<std::string> t;
  if (auto i = k.as_integer()) t = std::to_string(*i);
  else if (auto b = k.as_bool()) t = *b ? "true" : "false";
  else if (k.is_null()) t = "";
  else t = k.scalar_text();
  return std::string(1, static_cast<char>('0' + static_cast<int>(k.kind()))) + (t ? *t : std::string());
}

// libyaml's input: the segments one after the other, as one text.
struct Segments {
  std::span<const std::string_view> parts;
  size_t at = 0, offset = 0;

  static int read(void* data, unsigned char* buf, size_t size, size_t* size_read) {
    auto* in = static_cast<Segments*>(data);
    size_t n = 0;
    while (n < size && in->at < in->parts.size()) {
      std::string_view s = in->parts[in->at];
      size_t k = std::min(size - n, s.size() - in->offset);
      if (k > 0) std::memcpy(buf + n, s.data() + in->offset, k);
      n += k;
      in->offset += k;
      if (in->offset == s.size()) ++in->at, in->offset = 0;
    }
    *size_read = n;
    return 1;
  }
};

}  // namespace

class YamlBuilder {
 public:
  YamlBuilder(const YamlLimits& limits, YamlShared* shared) : limits_(limits), shared_(shared) {}

  expected<YamlValue, std::string> run(std::span<const std::string_view> input);
  // Nodes read so far, alias copies included.
  size_t nodes() const { return nodes_; }
  // Whether the root mapping had a merge key (resolved into it).
  bool root_merged() const { return root_merged_; }

 private:
  struct Frame {
    YamlValue value;
    std::string anchor;
    size_t nodes_at_start = 0;
    size_t bytes_at_start = 0;
    size_t max_depth_inside = 0;  // deepest nesting below this frame
    bool has_key = false;
    bool key_is_merge = false;  // the pending key is a merge key
    YamlValue key;
    std::unique_ptr<std::unordered_set<std::string>> seen;  // key index of a large mapping
    std::optional<YamlValue> merge;                         // the value of this mapping's merge key
    size_t merge_at = 0;                                     // where its entries go
  };
  struct Anchored {
    YamlValue value;
    size_t nodes = 0, bytes = 0, depth = 0;
  };

  static std::string at(const yaml_mark_t& m) {
    return fmt::format("at line {} column {}", m.line + 1, m.column + 1);
  }
  expected<void, std::string> add_nodes(size_t n, const yaml_mark_t& m);
  expected<void, std::string> add_alias(size_t nodes, size_t bytes, const yaml_mark_t& m);
  YamlValue scalar(const yaml_event_t& e);
  expected<void, std::string> attach(YamlValue v, size_t depth, const yaml_mark_t& m);
  static bool merge_key(const Frame& f, const yaml_event_t& e);
  static expected<void, std::string> resolve_merge(Frame& f, const yaml_mark_t& m);
  expected<void, std::string> remember(const std::string& anchor, const YamlValue& v, size_t nodes,
                                       size_t bytes, size_t depth, const yaml_mark_t& m);

  const YamlLimits& limits_;
  YamlShared* shared_;  // none when the document is read in one piece
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<YamlValue> root_;
  size_t nodes_ = 0, unshared_nodes_ = 0, text_bytes_ = 0, alias_nodes_ = 0, alias_bytes_ = 0;
  bool root_merged_ = false;
};

expected<void, std::string> YamlBuilder::add_nodes(size_t n, const yaml_mark_t& m) {
  nodes_ += n;
  if (nodes_ > limits_.max_nodes)
    return unexpected(fmt::format("too many YAML nodes (more than {}) {}", limits_.max_nodes, at(m)));
  // Counted into the whole in batches: one shared counter bumped per node would be contended.
  if (shared_ && (unshared_nodes_ += n) >= 4096) {
    size_t total = shared_->nodes.fetch_add(unshared_nodes_) + unshared_nodes_;
    unshared_nodes_ = 0;
    if (total > limits_.max_nodes || shared_->failed) return unexpected(std::string("stopped"));
  }
  return {};
}

expected<void, std::string> YamlBuilder::add_alias(size_t nodes, size_t bytes, const yaml_mark_t& m) {
  alias_nodes_ += nodes;
  alias_bytes_ += bytes;
  bool over = alias_nodes_ > limits_.max_alias_nodes || alias_bytes_ > limits_.max_alias_bytes;
  if (!over && shared_)
    over = shared_->alias_nodes.fetch_add(nodes) + nodes > limits_.max_alias_nodes ||
           shared_->alias_bytes.fetch_add(bytes) + bytes > limits_.max_alias_bytes;
  if (over) return unexpected(fmt::format("YAML aliases expand too much {}", at(m)));
  return {};
}

YamlValue YamlBuilder::scalar(const yaml_event_t& e) {
  const auto& s = e.data.scalar;
  std::string text(reinterpret_cast<const char*>(s.value), s.length);
  text_bytes_ += s.length;
  std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  constexpr std::string_view core = "tag:yaml.org,2002:";
  bool resolve = s.style == YAML_PLAIN_SCALAR_STYLE && tag.empty();
  if (tag.starts_with(core)) {
    std::string_view t = tag.substr(core.size());
    if (t == "str") return YamlValue::text(std::move(text));
    if (t == "int" || t == "float" || t == "bool" || t == "null") resolve = true;
  } else if (tag == "!") {
    return YamlValue::text(std::move(text));
  } else if (!tag.empty()) {
    resolve = s.style == YAML_PLAIN_SCALAR_STYLE;  // a local tag: looked through
  }
  if (!resolve) return YamlValue::text(std::move(text));
  // The source spelling is kept only where it differs from the canonical one.
  YamlValue v;
  if (is_core_null(text)) {
    v.v_ = YamlValue::Null{text == "null" ? std::string() : std::move(text)};
    return v;
  }
  if (auto b = core_bool(text)) {
    v.v_ = YamlValue::Bool{*b, text == (*b ? "true" : "false") ? std::string() : std::move(text)};
    return v;
  }
  if (auto i = decimal_i64(text)) {
    v.v_ = YamlValue::Int{*i, text == std::to_string(*i) ? std::string() : std::move(text)};
    return v;
  }
  if (is_decimal(text) || is_other_number(text)) {
    v.v_ = YamlValue::Plain{std::move(text)};
    return v;
  }
  v.v_ = YamlValue::Text{std::move(text), true};
  return v;
}

expected<void, std::string> YamlBuilder::attach(YamlValue v, size_t depth, const yaml_mark_t& m) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return {};
  }
  Frame& f = stack_.back();
  f.max_depth_inside = std::max(f.max_depth_inside, depth);
  if (auto* seq = f.value.as_sequence()) {
    seq->push_back(std::move(v));
    return {};
  }
  if (!f.has_key) {
    f.key = std::move(v);
    f.has_key = true;
    return {};
  }
  auto& map = *f.value.as_mapping();
  // One "<<" per mapping, whether it merges or not, as in the core's reader.
  bool angle_key = f.key.as_text() && *f.key.as_text() == "<<";
  if (f.key_is_merge) {
    bool dup = f.merge.has_value();
    for (auto& e : map) dup = dup || (e.key.as_text() && *e.key.as_text() == "<<");
    if (dup) return unexpected(fmt::format("duplicate entry with key \"<<\" {}", at(m)));
    f.merge = std::move(v);
    f.merge_at = map.size();
    f.has_key = f.key_is_merge = false;
    f.key = YamlValue();
    return {};
  }
  // Duplicate keys are an error, as in the core's own reader. Large mappings get a key index so
  // that a hostile file with many keys stays linear.
  bool dup = false;
  if (f.key.is_sequence() || f.key.is_mapping()) {
    for (auto& e : map) dup = dup || e.key == f.key;
  } else if (f.seen) {
    dup = !f.seen->insert(key_signature(f.key)).second;
  } else {
    for (auto& e : map) dup = dup || e.key == f.key;
    if (!dup && map.size() >= 16) {
      f.seen = std::make_unique<std::unordered_set<std::string>>();
      for (auto& e : map)
        if (!e.key.is_sequence() && !e.key.is_mapping()) f.seen->insert(key_signature(e.key));
      f.seen->insert(key_signature(f.key));
    }
  }
  dup = dup || (angle_key && f.merge);
  if (dup) {
    auto t = f.key.scalar_text();
    return unexpected(fmt::format("duplicate entry with key \"{}\" {}", t ? *t : "<collection>", at(m)));
  }
  map.push_back(YamlValue::Entry{std::move(f.key), std::move(v)});
  f.has_key = false;
  f.key = YamlValue();
  return {};
}

bool YamlBuilder::merge_key(const Frame& f, const yaml_event_t& e) {
  const auto& s = e.data.scalar;
  if (!f.value.is_mapping() || f.has_key || s.length != 2 || std::memcmp(s.value, "<<", 2) != 0) return false;
  std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  if (tag == "tag:yaml.org,2002:merge") return true;
  return s.style == YAML_PLAIN_SCALAR_STYLE && (tag.empty() || tag == "!");
}

// The merged mappings' entries go where the merge key stood, less the keys the mapping has itself
// and those an earlier merged mapping gave.
expected<void, std::string> YamlBuilder::resolve_merge(Frame& f, const yaml_mark_t& m) {
  YamlValue merge = std::move(*f.merge);
  f.merge.reset();
  std::vector<YamlValue*> sources;
  if (merge.is_mapping()) {
    sources.push_back(&merge);
  } else if (auto* seq = merge.as_sequence()) {
    for (auto& item : *seq) sources.push_back(&item);
  }
  bool ok = !sources.empty() || merge.is_sequence();
  for (auto* src : sources) ok = ok && src->is_mapping();
  if (!ok) return unexpected(fmt::format("map merge requires map or sequence of maps as the value {}", at(m)));
  auto& map = *f.value.as_mapping();
  std::unordered_set<std::string> have;
  std::vector<YamlValue> collection_keys;
  auto taken = [&](const YamlValue& k) {
    if (!k.is_sequence() && !k.is_mapping()) return !have.insert(key_signature(k)).second;
    if (std::find(collection_keys.begin(), collection_keys.end(), k) != collection_keys.end()) return true;
    collection_keys.push_back(k);
    return false;
  };
  for (auto& e : map) taken(e.key);
  YamlValue::Mapping added;
  for (auto* src : sources)
    for (auto& e : *src->as_mapping())
      if (!taken(e.key)) added.push_back(std::move(e));
  map.insert(map.begin() + static_cast<std::ptrdiff_t>(f.merge_at), std::make_move_iterator(added.begin()),
             std::make_move_iterator(added.end()));
  return {};
}

expected<void, std::string> YamlBuilder::remember(const std::string& anchor, const YamlValue& v, size_t nodes,
                                                  size_t bytes, size_t depth, const yaml_mark_t& m) {
  // The kept copy counts against the alias budget: nested anchors would otherwise multiply memory.
  if (auto r = add_alias(nodes, bytes, m); !r) return r;
  anchors_.insert_or_assign(anchor, Anchored{v, nodes, bytes, depth});
  return {};
}

expected<YamlValue, std::string> YamlBuilder::run(std::span<const std::string_view> input) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return unexpected(std::string("YAML parser: out of memory"));
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  Segments segments{input};
  yaml_parser_set_input(&parser, &Segments::read, &segments);

  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      std::string msg = parser.problem ? parser.problem : "invalid YAML";
      if (parser.error == YAML_READER_ERROR)
        msg += fmt::format(" at byte {}", parser.problem_offset);
      else
        msg += " " + at(parser.problem_mark);
      if (parser.context) msg += fmt::format(", {} {}", parser.context, at(parser.context_mark));
      return unexpected(std::move(msg));
    }
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> ev_guard(&ev, yaml_event_delete);
    const yaml_mark_t& mark = ev.start_mark;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return root_ ? std::move(*root_) : YamlValue();
      case YAML_DOCUMENT_END_EVENT:
        // The core reads the first document only; a trailing "---" or a second one is not an error.
        // A part stands for all of its text, though: where its document ends before the text does
        // (an indented root, then a line further left), the whole reads differently.
        if (shared_) {
          yaml_event_t next;  // zeroed by the parser on failure, so it can always be deleted
          bool last = yaml_parser_parse(&parser, &next) && next.type == YAML_STREAM_END_EVENT;
          yaml_event_delete(&next);
          if (!last) return unexpected(std::string("the part goes on after its document"));
        }
        return root_ ? std::move(*root_) : YamlValue();
      case YAML_SCALAR_EVENT: {
        if (auto r = add_nodes(1, mark); !r) return unexpected(r.error());
        YamlValue v = scalar(ev);
        if (!stack_.empty() && merge_key(stack_.back(), ev)) stack_.back().key_is_merge = true;
        if (ev.data.scalar.anchor) {
          std::string name(reinterpret_cast<const char*>(ev.data.scalar.anchor));
          if (auto r = remember(name, v, 1, ev.data.scalar.length, 0, mark); !r) return unexpected(r.error());
        }
        if (auto r = attach(std::move(v), 0, mark); !r) return unexpected(r.error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (auto r = add_nodes(1, mark); !r) return unexpected(r.error());
        if (stack_.size() >= limits_.max_depth)
          return unexpected(
              fmt::format("YAML nested too deeply (more than {} levels) {}", limits_.max_depth, at(mark)));
        Frame f;
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        f.value = seq ? YamlValue::sequence() : YamlValue::mapping();
        const yaml_char_t* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
        f.nodes_at_start = nodes_ - 1;
        f.bytes_at_start = text_bytes_;
        stack_.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.merge) {
          root_merged_ = root_merged_ || stack_.empty();
          if (auto r = resolve_merge(f, mark); !r) return unexpected(r.error());
        }
        size_t depth = f.max_depth_inside + 1;
        if (!f.anchor.empty()) {
          auto r = remember(f.anchor, f.value, nodes_ - f.nodes_at_start, text_bytes_ - f.bytes_at_start,
                            depth, mark);
          if (!r) return unexpected(r.error());
        }
        if (auto r = attach(std::move(f.value), depth, mark); !r) return unexpected(r.error());
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return unexpected(fmt::format("unknown anchor \"{}\" {}", name, at(mark)));
        const Anchored& a = it->second;
        // Checked before the copy is made, so an alias bomb fails without spending the memory.
        if (stack_.size() + a.depth > limits_.max_depth)
          return unexpected(
              fmt::format("YAML nested too deeply (more than {} levels) {}", limits_.max_depth, at(mark)));
        if (auto r = add_alias(a.nodes, a.bytes, mark); !r) return unexpected(r.error());
        if (auto r = add_nodes(a.nodes, mark); !r) return unexpected(r.error());
        text_bytes_ += a.bytes;
        if (auto r = attach(a.value, a.depth, mark); !r) return unexpected(r.error());
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// Lines of blanks and tabs emptied; none when no such line holds a tab (libyaml takes blank-only
// lines as empty already, but fails on a tab there).
std::optional<std::string> without_blank_tab_lines(std::string_view text) {
  bool found = false;
  for (size_t start = 0; start < text.size() && !found;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    found = line.find('\t') != std::string_view::npos && line.find_first_not_of(" \t") == std::string_view::npos;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    std::string_view body = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    if (!body.empty() && body.find_first_not_of(" \t") == std::string_view::npos)
      out.append(line.substr(body.size()));
    else
      out.append(line);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Large documents are read in parts at once (a subscription of 50,000 nodes is about 30 MB).
constexpr size_t kPartsFrom = 1 << 20;
constexpr size_t kMaxParts = 8;

size_t max_parts() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxParts); }

// Runs work on up to max_parts() threads at once, this one among them (fewer when no more can be had).
void run_at_once(size_t parts, const std::function<void()>& work) {
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < std::min(parts, max_parts()); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

// One part of a document: its text, and for a later slice of a long root sequence the line of the
// sequence's key, read before it.
struct ReadPart {
  std::string_view key_line;
  std::string_view text;
};

bool plain_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' || c == '.';
}

// Whether the line is a root key written plainly ("proxies:", "mode: rule"); with value_below,
// whether nothing but blanks follows its colon.
bool root_key_line(std::string_view line, bool* value_below) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || !(plain_key_char(line[0]) && line[0] != '-' && line[0] != '.')) return false;
  size_t i = 1;
  while (i < line.size() && plain_key_char(line[i])) ++i;
  if (i >= line.size() || line[i] != ':' || (i + 1 < line.size() && line[i + 1] != ' ')) return false;
  *value_below = line.find_first_not_of(' ', i + 1) == std::string_view::npos;
  return true;
}

// Whether the line is an item of a block sequence indented by `indent`.
bool item_line(std::string_view line, size_t indent) {
  if (line.size() <= indent || line[indent] != '-') return false;
  for (size_t i = 0; i < indent; ++i)
    if (line[i] != ' ') return false;
  return line.size() == indent + 1 || line[indent + 1] == ' ' || line[indent + 1] == '\r';
}

// The line that begins at `at` (without its line feed) and where the next one begins.
std::pair<std::string_view, size_t> line_at(std::string_view text, size_t at) {
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return {text.substr(at), text.size()};
  return {text.substr(at, end - at), end + 1};
}

bool blank_or_comment(std::string_view line) {
  return line.find_first_not_of(" \r") == std::string_view::npos || line[line.find_first_not_of(' ')] == '#';
}

// Where the document may be cut so that each part reads alone: before each root key written plainly
// at the start of a line, and inside a long block sequence under such a key, before one of its
// items. A cut in a wrong place (inside a quoted text or a flow collection) leaves a part that does
// not read, or reads as something other than one root key, and the document is then read in one
// piece. Empty when the document is not cut: directives and document markers, or too small.
std::vector<ReadPart> read_parts(std::string_view text, size_t part_bytes) {
  if (text.size() <= part_bytes) return {};
  std::string_view bom = "\xEF\xBB\xBF";
  std::vector<size_t> keys;  // where the lines that begin a root key begin
  for (size_t at = 0; at < text.size();) {
    auto [line, next] = line_at(text, at);
    if (at == 0 && line.starts_with(bom)) line.remove_prefix(bom.size());
    if (line.starts_with('%') || line.starts_with("---") || line.starts_with("...")) return {};
    bool below = false;
    if (root_key_line(line, &below)) keys.push_back(at);
    at = next;
  }
  if (keys.empty()) return {};
  std::vector<ReadPart> parts;
  size_t run_from = 0;  // where the run of small root entries not yet in a part begins
  auto close_run = [&](size_t to) {
    if (to > run_from) parts.push_back({{}, text.substr(run_from, to - run_from)});
    run_from = to;
  };
  for (size_t k = 0; k < keys.size(); ++k) {
    size_t from = k == 0 ? 0 : keys[k], to = k + 1 < keys.size() ? keys[k + 1] : text.size();
    auto [key, value_at] = line_at(text, keys[k]);
    std::string_view key_line = text.substr(keys[k], value_at - keys[k]);
    if (keys[k] == 0 && key.starts_with(bom)) key.remove_prefix(bom.size());
    bool below = false;
    root_key_line(key, &below);
    // The value's first line: an item of a block sequence sets the indentation of its items.
    size_t item_at = value_at;
    while (item_at < to && blank_or_comment(line_at(text, item_at).first)) item_at = line_at(text, item_at).second;
    std::string_view first_item = item_at < to ? line_at(text, item_at).first : std::string_view();
    size_t indent = first_item.find_first_not_of(' ');
    if (!below || to - from <= part_bytes || indent == std::string_view::npos || !item_line(first_item, indent)) {
      if (to - run_from >= part_bytes) close_run(to);
      continue;
    }
    close_run(from);
    size_t slice_from = from;
    bool later = false;
    for (size_t at = line_at(text, item_at).second; at < to;) {
      auto [line, next] = line_at(text, at);
      if (at - slice_from >= part_bytes && item_line(line, indent)) {
        parts.push_back({later ? key_line : std::string_view(), text.substr(slice_from, at - slice_from)});
        slice_from = at;
        later = true;
      }
      at = next;
    }
    parts.push_back({later ? key_line : std::string_view(), text.substr(slice_from, to - slice_from)});
    run_from = to;
  }
  close_run(text.size());
  return parts;
}

// The parts read at once and joined; none when any part fails or the parts do not join into the
// document's own root mapping (the document is then read in one piece, which gives its errors).
std::optional<YamlValue> read_in_parts(const std::vector<ReadPart>& parts, const YamlLimits& limits) {
  std::vector<std::optional<YamlValue>> read(parts.size());
  std::vector<size_t> nodes(parts.size());
  // A merge at the root of a part is checked against that part's keys only (another part may hold
  // a second merge key, or a quoted "<<"): such a document is read whole.
  std::atomic<bool> root_merged{false};
  YamlShared shared;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; !shared.failed && (i = next++) < parts.size();) {
      try {
        std::string_view input[] = {parts[i].key_line, parts[i].text};
        YamlBuilder b(limits, &shared);
        if (auto v = b.run(input)) read[i] = std::move(*v);
        nodes[i] = b.nodes();
        if (b.root_merged()) root_merged = true;
      } catch (...) {
      }
      if (!read[i]) shared.failed = true;
    }
  };
  run_at_once(parts.size(), work);
  if (shared.failed || root_merged) return std::nullopt;
  // Each part counted a root mapping of its own, and a later slice its key and sequence too.
  size_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) total += nodes[i] - (i == 0 ? 0 : parts[i].key_line.empty() ? 1 : 3);
  if (total > limits.max_nodes) return std::nullopt;

  YamlValue root = YamlValue::mapping();
  auto& map = *root.as_mapping();
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < parts.size(); ++i) {
    YamlValue::Mapping* m = read[i]->as_mapping();
    if (!m) return std::nullopt;
    if (!parts[i].key_line.empty()) {
      // A later slice: one entry, the same key as the one before, a sequence to go on with.
      YamlValue::Sequence* more = m->size() == 1 ? m->front().value.as_sequence() : nullptr;
      YamlValue::Sequence* into = map.empty() ? nullptr : map.back().value.as_sequence();
      if (!more || !into || !(m->front().key == map.back().key)) return std::nullopt;
      into->insert(into->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      continue;
    }
    for (auto& e : *m) {
      if (e.key.is_sequence() || e.key.is_mapping() || !keys.insert(key_signature(e.key)).second) return std::nullopt;
      map.push_back(std::move(e));
    }
  }
  return root;
}

}  // namespace

expected<YamlValue, std::string> parse_yaml_in_parts(std::string_view text, size_t part_bytes,
                                                    const YamlLimits& limits) {
  std::optional<std::string> cleaned = without_blank_tab_lines(text);
  std::string_view t = cleaned ? std::string_view(*cleaned) : text;
  if (auto parts = read_parts(t, part_bytes); parts.size() > 1)
    if (auto v = read_in_parts(parts, limits)) return std::move(*v);
  YamlBuilder b(limits, nullptr);
  std::string_view whole[] = {t};
  return b.run(whole);
}

expected<YamlValue, std::string> parse_yaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() < kPartsFrom || max_parts() == 1) return parse_yaml_in_parts(text, SIZE_MAX, limits);
  return parse_yaml_in_parts(text, std::max(kPartsFrom / 4, text.size() / (2 * max_parts())), limits);
}

// ---------------------------------------------------------------------------------------------
// Writer: the tree as libyaml events.

namespace {

class Emitter {
 public:
  Emitter() : ok_(yaml_emitter_initialize(&em_)) {
    if (!ok_) return;
    yaml_emitter_set_output(&em_, &Emitter::write, this);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_indent(&em_, 2);
    yaml_emitter_set_width(&em_, -1);
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&em_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // The document holding value.
  expected<std::string, std::string> document(const YamlValue& value) {
    return framed([&] { return this->value(value, false); });
  }

  // The document holding the root entries [from, to) of a mapping, or one entry whose sequence
  // holds only the items [item_from, item_to).
  expected<std::string, std::string> root_part(const YamlValue::Mapping& root, size_t from, size_t to,
                                               std::optional<std::pair<size_t, size_t>> items) {
    return framed([&] {
      yaml_event_t ev;
      if (!emit(&ev, yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE)))
        return false;
      for (size_t i = from; i < to; ++i) {
        const YamlValue::Entry& e = root[i];
        if (!value(e.key, true)) return false;
        if (!items) {
          if (!value(e.value, false)) return false;
          continue;
        }
        if (!emit(&ev, yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE)))
          return false;
        const auto& seq = *e.value.as_sequence();
        for (size_t k = items->first; k < items->second; ++k)
          if (!value(seq[k], false)) return false;
        if (!emit(&ev, yaml_sequence_end_event_initialize(&ev))) return false;
      }
      return emit(&ev, yaml_mapping_end_event_initialize(&ev));
    });
  }

 private:
  static int write(void* data, unsigned char* buf, size_t size) {
    static_cast<Emitter*>(data)->out_.append(reinterpret_cast<const char*>(buf), size);
    return 1;
  }

  template <class Body>
  expected<std::string, std::string> framed(Body body) {
    if (!ok_) return unexpected(std::string("YAML writer: out of memory"));
    yaml_event_t ev;
    bool ok = emit(&ev, yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING)) &&
              emit(&ev, yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1)) && body() &&
              emit(&ev, yaml_document_end_event_initialize(&ev, 1)) && emit(&ev, yaml_stream_end_event_initialize(&ev));
    if (!ok) return unexpected(std::move(error_));
    return std::move(out_);
  }

  bool emit(yaml_event_t* ev, bool init_ok) {
    if (!init_ok) {
      error_ = "invalid UTF-8 in a YAML text";
      return false;
    }
    if (!yaml_emitter_emit(&em_, ev)) {
      error_ = em_.problem ? em_.problem : "YAML writer failed";
      return false;
    }
    return true;
  }

  bool scalar(std::string_view s, bool quote_if_ambiguous) {
    yaml_event_t ev;
    bool quote = quote_if_ambiguous && needs_quotes(s);
    // Line breaks read best as escapes; everything else is plain when libyaml allows it.
    yaml_scalar_style_t style = s.find('\n') != std::string_view::npos ? YAML_DOUBLE_QUOTED_SCALAR_STYLE
                                : quote                                ? YAML_SINGLE_QUOTED_SCALAR_STYLE
                                                                       : YAML_ANY_SCALAR_STYLE;
    int ok = yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
                                          static_cast<int>(s.size()), quote ? 0 : 1, 1, style);
    return emit(&ev, ok);
  }

  bool value(const YamlValue& v, bool is_key) {
    switch (v.kind()) {
      case YamlValue::Kind::text:
        // Read plain, written plain: the reader takes it as it took the source. A "<<" key in the
        // tree is never a merge (merges are resolved when read), so it stays quoted.
        return scalar(*v.as_text(), !v.is_plain_text() || (is_key && *v.as_text() == "<<"));
      case YamlValue::Kind::sequence: {
        yaml_event_t ev;
        if (!emit(&ev,
                  yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE)))
          return false;
        for (auto& item : *v.as_sequence())
          if (!value(item, false)) return false;
        return emit(&ev, yaml_sequence_end_event_initialize(&ev));
      }
      case YamlValue::Kind::mapping: {
        yaml_event_t ev;
        if (!emit(&ev,
                  yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE)))
          return false;
        for (auto& e : *v.as_mapping())
          if (!value(e.key, true) || !value(e.value, false)) return false;
        return emit(&ev, yaml_mapping_end_event_initialize(&ev));
      }
      default:
        return scalar(*v.scalar_text(), false);
    }
  }

  yaml_emitter_t em_;
  bool ok_;
  std::string out_;
  std::string error_;
};

// A document of the writer: root entries [from, to), or the items [item_from, item_to) of the one
// entry `from` (a slice: a later one is written without its key line).
struct WritePart {
  size_t from, to;
  std::optional<std::pair<size_t, size_t>> items;
  bool later = false;
};

// Runs of root entries and slices of long root sequences, about part_items nodes each.
std::vector<WritePart> write_parts(const YamlValue::Mapping& root, size_t part_items) {
  std::vector<WritePart> parts;
  size_t run_from = 0, run_weight = 0;
  for (size_t i = 0; i < root.size(); ++i) {
    const YamlValue::Sequence* seq = root[i].value.as_sequence();
    // Only a plain short key keeps to one line of its own ("? key" forms do not).
    const std::string* key = root[i].key.as_text();
    bool sliced = seq && seq->size() > part_items && key && key->size() <= 64 && !needs_quotes(*key) &&
                  std::all_of(key->begin(), key->end(), plain_key_char);
    if (!sliced) {
      run_weight += 1 + (seq ? seq->size() : root[i].value.size());
      if (run_weight >= part_items) {
        parts.push_back({run_from, i + 1, std::nullopt});
        run_from = i + 1, run_weight = 0;
      }
      continue;
    }
    if (i > run_from) parts.push_back({run_from, i, std::nullopt});
    for (size_t k = 0; k < seq->size(); k += part_items)
      parts.push_back({i, i + 1, std::make_pair(k, std::min(seq->size(), k + part_items)), k > 0});
    run_from = i + 1, run_weight = 0;
  }
  if (run_from < root.size()) parts.push_back({run_from, root.size(), std::nullopt});
  return parts;
}

// The parts written at once and joined; none when a part fails or a slice does not begin with its
// key line as expected (the document is then written in one piece, which gives its errors).
std::optional<std::string> write_in_parts(const YamlValue::Mapping& root, const std::vector<WritePart>& parts) {
  std::vector<std::optional<std::string>> out(parts.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; !failed && (i = next++) < parts.size();) {
      try {
        Emitter e;
        if (auto text = e.root_part(root, parts[i].from, parts[i].to, parts[i].items)) out[i] = std::move(*text);
      } catch (...) {
      }
      if (!out[i]) failed = true;
    }
  };
  run_at_once(parts.size(), work);
  if (failed) return std::nullopt;
  std::string joined;
  size_t total = 0;
  for (auto& o : out) total += o->size();
  joined.reserve(total);
  std::string key_line;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each part goes as soon as it is joined: the whole text is never held twice.
    std::string part = std::move(*out[i]);
    out[i].reset();
    std::string_view text = part;
    if (parts[i].items && !parts[i].later) {
      // "key:" and the first item of an indentless block sequence.
      size_t nl = text.find('\n');
      key_line = std::string(text.substr(0, nl + 1));
      if (nl == std::string_view::npos || !key_line.ends_with(":\n") || text.substr(nl + 1, 2) != "- ") return std::nullopt;
    } else if (parts[i].later) {
      if (!text.starts_with(key_line)) return std::nullopt;
      text.remove_prefix(key_line.size());
    }
    joined.append(text);
  }
  return joined;
}

}  // namespace

expected<std::string, std::string> emit_yaml_in_parts(const YamlValue& value, size_t part_items) {
  if (const YamlValue::Mapping* root = value.as_mapping())
    if (auto parts = write_parts(*root, part_items); parts.size() > 1)
      if (auto text = write_in_parts(*root, parts)) return std::move(*text);
  Emitter e;
  return e.document(value);
}

expected<std::string, std::string> emit_yaml(const YamlValue& value) {
  // A root sequence of 50,000 nodes takes about half a second to write; smaller ones are written whole.
  size_t items = 0;
  if (const YamlValue::Mapping* root = value.as_mapping())
    for (auto& e : *root) items += e.value.size();
  constexpr size_t kItemsFrom = 20'000;
  if (items < kItemsFrom || max_parts() == 1) return emit_yaml_in_parts(value, SIZE_MAX);
  return emit_yaml_in_parts(value, std::max<size_t>(kItemsFrom / 8, items / (2 * max_parts())));
}

}  // namespace qv
