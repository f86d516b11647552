// Reading the configuration text: YAML through the shared YamlValue, then into the document form the
// configuration checks read.
#include "common/yaml.h"
#include "config.h"

namespace qv::minicore {
namespace {

json to_document(const YamlValue& v);

// A merge key ("<<: *base") supplies the keys the mapping does not set itself.
void merge_into(json& obj, const YamlValue& src) {
  auto add = [&](const YamlValue& m) {
    json part = to_document(m);
    if (!part.is_object()) return;
    for (auto& [k, val] : part.items())
      if (!obj.contains(k)) obj[k] = val;
  };
  if (src.is_sequence())
    for (auto& item : *src.as_sequence()) add(item);
  else
    add(src);
}

json to_document(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::null: return nullptr;
    case YamlValue::Kind::boolean: return *v.as_bool();
    case YamlValue::Kind::integer: return *v.as_integer();
    case YamlValue::Kind::plain:
    case YamlValue::Kind::text: return v.scalar_text().value_or("");
    case YamlValue::Kind::sequence: {
      json out = json::array();
      for (auto& item : *v.as_sequence()) out.push_back(to_document(item));
      return out;
    }
    case YamlValue::Kind::mapping: {
      json out = json::object();
      const YamlValue* merge = nullptr;
      for (auto& e : *v.as_mapping()) {
        std::string key = e.key.scalar_text().value_or("");
        if (key == "<<") {
          merge = &e.value;
          continue;
        }
        out[key] = to_document(e.value);
      }
      if (merge) merge_into(out, *merge);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

expected<json, std::string> parse_config_text(const std::string& text) {
  auto doc = parse_yaml(text);
  if (!doc) return unexpected("yaml: " + doc.error());
  return to_document(*doc);
}

}  // namespace qv::minicore
