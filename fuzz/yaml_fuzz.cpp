// The YAML reader on arbitrary bytes: it never crashes, whatever it accepts is written and read back
// as the same tree, and read or written in parts a document gives what it gives whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qv::parse_yaml_in_parts(text, SIZE_MAX);
  for (size_t part : {1, 7}) {
    auto parts = qv::parse_yaml_in_parts(text, part);
    if (parts.has_value() != v.has_value()) std::abort();
    if (v ? !(*parts == *v) : parts.error() != v.error()) std::abort();
  }
  if (!v) return 0;
  auto out = qv::emit_yaml(*v);
  if (!out) std::abort();  // parsed text is UTF-8, so the writer has no reason to fail
  for (size_t part : {1, 3})
    if (auto parts = qv::emit_yaml_in_parts(*v, part); !parts || *parts != *out) std::abort();
  auto back = qv::parse_yaml(*out);
  if (!back || !(*back == *v)) std::abort();
  return 0;
}
