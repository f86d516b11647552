#pragma once
// The YAML tree the program reads subscriptions and the core's configuration into, and writes them
// back from. Parsed and written through libyaml; the tree is our own because its mapping rules are:
// keys keep their order, setting an existing key replaces its value in place, a new key goes last,
// and removing a key moves the mapping's last entry into the removed one's slot.
//
// Plain scalars resolve by the YAML 1.2 core schema: null, ~ and the empty scalar are null,
// true/false (three spellings each) booleans, decimal integers that fit 64 bits integers, and
// every other number (floats, hex, octal, wider integers, .inf, .nan) is kept as its text in kind
// `plain`. Every plain scalar read keeps its source text and is written back as it was read
// (`short-id: 00000018` stays so, and a plain text such as `yes`, `12:30` or `2024-01-01` stays
// unquoted); values made here are written in canonical form, text quoted where a reader could take
// it for something else. Two values that differ only in spelling or style compare equal. Quoted
// scalars are always text. Tags are looked through: the tree holds the untagged value (a !!str tag
// makes text). Anchors and aliases are expanded. Merge keys are resolved as the core's reader
// resolves them: a plain `<<` (or one tagged !!merge) whose value is a mapping or a sequence of
// mappings adds their entries, explicit keys winning over merged ones and earlier mappings of a
// sequence over later ones; any other value is an error. A quoted "<<" is an ordinary key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.h"

namespace qv {

class YamlValue {
 public:
  enum class Kind : uint8_t { null, boolean, integer, plain, text, sequence, mapping };
  using Sequence = std::vector<YamlValue>;
  struct Entry;
  using Mapping = std::vector<Entry>;

  YamlValue() = default;  // null
  static YamlValue boolean(bool b);
  static YamlValue integer(int64_t i);
  // An integer; one beyond the signed 64-bit range is kept as its decimal text (kind plain).
  static YamlValue unsigned_integer(uint64_t u);
  static YamlValue text(std::string s);
  static YamlValue sequence();
  static YamlValue sequence(Sequence items);
  static YamlValue mapping();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_text() const { return kind() == Kind::text; }
  bool is_sequence() const { return kind() == Kind::sequence; }
  bool is_mapping() const { return kind() == Kind::mapping; }

  // Each answers none (or null) when the value is of another kind.
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_integer() const;
  const std::string* as_text() const;
  // Whether this is a text read as a plain scalar (and so written back as one).
  bool is_plain_text() const;
  // The written form of a scalar (text, integer, boolean, plain number, "null"); none for collections.
  std::optional<std::string> scalar_text() const;
  const Sequence* as_sequence() const;
  Sequence* as_sequence();
  const Mapping* as_mapping() const;
  Mapping* as_mapping();

  // Mapping look-up by text key; null when this is not a mapping or the key is absent.
  const YamlValue* get(std::string_view key) const;
  YamlValue* get(std::string_view key);
  // Sets a text key by the mapping rules above. A value that is not a mapping becomes an empty
  // mapping first.
  void set(std::string_view key, YamlValue value);
  // Removes a text key; the last entry moves into its slot. False when it was not there.
  bool remove(std::string_view key);
  // Appends to a sequence; a value that is not a sequence becomes an empty sequence first.
  void push(YamlValue item);
  // Entries of a mapping or items of a sequence; 0 for scalars.
  size_t size() const;

  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  // src: the source spelling of a scalar read from a document ("" = canonical).
  struct Null {
    std::string src;
    friend bool operator==(const Null&, const Null&) { return true; }
  };
  struct Bool {
    bool value = false;
    std::string src;
    friend bool operator==(const Bool& a, const Bool& b) { return a.value == b.value; }
  };
  struct Int {
    int64_t value = 0;
    std::string src;
    friend bool operator==(const Int& a, const Int& b) { return a.value == b.value; }
  };
  struct Plain {
    std::string text;
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  struct Text {
    std::string text;
    bool plain = false;  // read as a plain scalar, and so written as one
    friend bool operator==(const Text& a, const Text& b) { return a.text == b.text; }
  };
  friend class YamlBuilder;
  std::variant<Null, Bool, Int, Plain, Text, Sequence, Mapping> v_;
};

struct YamlValue::Entry {
  YamlValue key;
  YamlValue value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A text value.
YamlValue yaml_string(std::string text);
// map.set(key, value): the shared name for setting a text key by the mapping rules.
void yaml_map_insert(YamlValue& map, std::string_view key, YamlValue value);

// Bounds for untrusted input. Exceeding one is a parse error, found before the memory is spent.
struct YamlLimits {
  size_t max_depth = 128;              // nested collections, alias copies included
  size_t max_nodes = 4'000'000;        // nodes of the finished tree, alias copies included
  size_t max_alias_nodes = 1'000'000;  // nodes copied through aliases (and kept for them)
  size_t max_alias_bytes = 64 << 20;   // text bytes copied through aliases (and kept for them)
};

// The first YAML document, as the core reads a file (an empty stream is null; later documents are
// not read). Lines holding only blanks and tabs read as empty lines. Errors are texts with line and
// column.
expected<YamlValue, std::string> parse_yaml(std::string_view text, const YamlLimits& limits = {});

// Block-style YAML with two-space indentation, UTF-8 unescaped, no line folding. Text that would
// read back as another type is quoted. Fails only on text that is not valid UTF-8.
expected<std::string, std::string> emit_yaml(const YamlValue& value);

// Large documents are read and written in parts on several threads at once, cut between root keys
// and between the items of long root sequences; the result is the one the whole would give (a
// document that does not cut cleanly is read whole). parse_yaml and emit_yaml choose the size of
// the parts by the document's; these take it (SIZE_MAX: whole), for tests.
expected<YamlValue, std::string> parse_yaml_in_parts(std::string_view text, size_t part_bytes,
                                                    const YamlLimits& limits = {});
expected<std::string, std::string> emit_yaml_in_parts(const YamlValue& value, size_t part_items);

}  // namespace qv
