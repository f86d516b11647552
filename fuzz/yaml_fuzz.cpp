// The YAML reader on arbitrary bytes: it never crashes, and whatever it accepts is written and read
// back as the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qv::parse_yaml(text);
  if (!v) return 0;
  auto out = qv::emit_yaml(*v);
  if (!out) std::abort();  // parsed text is UTF-8, so the writer has no reason to fail
  auto back = qv::parse_yaml(*out);
  if (!back || !(*back == *v)) std::abort();
  return 0;
}
