#pragma once
// Downloading one subscription and turning the reply into what the store keeps: the YAML text, the
// counts, a name suggested by the server and the traffic figures of its "subscription-userinfo"
// header. Bodies may be Clash YAML, share links (plain or Base64) or the service's enciphered payload
// ("QVR1." + nonce + tag + body, AES-256-GCM with the payload key of the service settings).
// Writes no file; blocks the caller for the whole exchange (up to 15 s per attempt).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.h"
#include "common/yaml.h"

namespace qv::subs {

// The largest subscription text taken in, downloaded or arriving by cloud sync (10 MiB).
inline constexpr size_t kMaxSubscriptionBytes = 10'485'760;

// A subscription's text as the store keeps it, read once with its counts.
struct PreparedSubscription {
  std::string yaml;  // after strip_listener_keys; the text itself, never a re-serialisation
  YamlValue tree;    // yaml read, for the build that follows its storing
  uint64_t nodes = 0;  // never 0 in a result
  uint64_t groups = 0;
};

// Share links become YAML, the listener keys go, and the text is read. The two failure texts are the
// caller's: a download and a local file word them apart.
expected<PreparedSubscription, std::string> prepare_subscription(std::string text, std::string_view bad_format,
                                                                 std::string_view no_nodes);

struct FetchedSubscription : PreparedSubscription {
  std::optional<std::string> name;
  std::optional<std::pair<uint64_t, uint64_t>> flow;  // (used, total) bytes
  int64_t expire = 0;                                 // seconds since 1970; 0 when not given
};

// Direct first; when that fails and a system proxy is set, once more through it.
expected<FetchedSubscription, std::string> fetch_subscription(const std::string& url);

// The address requested: url unchanged when it holds "flag=", else with "flag=clashmeta" added.
std::string request_address(const std::string& url);

struct UserInfo {
  std::optional<std::pair<uint64_t, uint64_t>> flow;
  int64_t expire = 0;
};
UserInfo parse_subscription_userinfo(std::string_view value);

// The name the headers suggest, trimmed; none when empty. Header names match without regard to case.
std::optional<std::string> name_from_headers(std::optional<std::string> content_disposition,
                                             std::optional<std::string> profile_name);

// The AES-256-GCM cipher keyed with the payload key.
class PayloadCipher {
 public:
  explicit PayloadCipher(std::string key) : key_(std::move(key)) {}
  // data is the ciphertext followed by the 16-byte tag; none when authentication fails.
  std::optional<std::string> open(const std::string& nonce, const std::string& data) const;

 private:
  std::string key_;
};
expected<PayloadCipher, std::string> payload_cipher_new();

// The plaintext of a "QVR1." payload, or the error text of the first check that fails.
expected<std::string, std::string> open_payload(std::string_view body);

// Subscription addresses in log lines: each "http(s)://" address loses its query string, which
// usually carries an access token.
std::string without_queries(std::string_view text);

}  // namespace qv::subs
