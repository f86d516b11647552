// Subscription bodies on arbitrary bytes: share-link parsing, the listener-key filter and both
// Base64 readings never crash, and a generated configuration reads back with its proxies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"
#include "subs/content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::base64_decode_strict(text);
  (void)qv::base64_decode_lenient(text);
  std::string stripped = qv::subs::strip_listener_keys(text);
  if (!stripped.empty() && stripped.back() != '\n') std::abort();

  auto yaml = qv::subs::parse_subscription_content(text, "http://probe.test/generate_204");
  if (!yaml) return 0;
  auto doc = qv::parse_yaml(*yaml);
  if (!doc) std::abort();
  auto counts = qv::subs::count_nodes_and_groups(*doc);
  if (counts.nodes == 0 || counts.groups != 2) std::abort();
  return 0;
}
