// Reading the configuration text into a document tree.
#include "config.h"

namespace qv::minicore {

expected<json, std::string> parse_config_text(const std::string& text) {
  json doc = json_parse_or_discarded(text);
  if (doc.is_discarded()) return unexpected(std::string("yaml: unmarshal errors: the text is not a configuration"));
  return doc;
}

}  // namespace qv::minicore
