#include "subs/ip_lookup.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "common/text.h"
#include "os/http.h"
#include "shell/service.h"

namespace qv::subs {
namespace http = os::http;
using namespace std::chrono_literals;

namespace {

// Longest answer of a look-up: a JSON record or a line of text.
constexpr size_t kLookupMaxBody = 64u << 10;
constexpr size_t kExitTextChars = 64;

// looks_like_hosting searches lower-cased text for these, so an entry with a capital letter would
// never match.
constexpr std::array<std::string_view, 20> HOSTING_KEYWORDS = {
    "cloud",  "hosting",   "datacenter", "data center", "colocation", "vps",    "dedicated server",
    "amazon", "aws",       "azure",      "microsoft",   "google",     "alibaba", "aliyun",
    "tencent", "oracle",   "digitalocean", "vultr",     "linode",     "hetzner"};

struct Carrier {
  std::string_view code;
  std::string_view name;
  std::array<std::string_view, 6> keywords;  // "" pads the shorter rows
};
// Searched for in upper-cased text, so the keywords must be upper case; the first row with a hit
// wins.
constexpr Carrier CARRIER_TABLE[] = {
    {"ct", "中国电信", {"AS4134", "AS4809", "AS4847", "CHINANET", "CHINA TELECOM", "CT-GZ"}},
    {"cu", "中国联通", {"AS4837", "AS9929", "AS17816", "UNICOM", "CNCGROUP", ""}},
    {"cm", "中国移动", {"AS9808", "AS56040", "AS58807", "CMNET", "CHINA MOBILE", "CMCC"}},
};
constexpr Carrier OTHER_CARRIER = {"other", "未识别", {}};

// A plain range test, because std::isdigit has undefined behaviour for a negative char, which a
// byte of UTF-8 text can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a to z change; other bytes, including those of multi-byte UTF-8 characters, pass through.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

http::Request lookup_request(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.follow_redirects = true;
  req.fail_on_error_status = true;
  req.max_body = kLookupMaxBody;
  req.ca_file = shell::service_setting("ca_file");
  return req;
}

// The member as a text, "" when absent or not a text.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The member as the source gave it, null when absent.
json copy_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : json(nullptr);
}

// A missing member, null and the text "true" all count as false, so a record whose hosting is
// unknown can be passed in.
bool is_true(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Must hold before *v is used: it rules out an empty optional, JSON that is not an object, and a
// member of another type.
bool has_text(const std::optional<json>& v, const char* key) {
  return v && v->is_object() && v->contains(key) && (*v)[key].is_string();
}

// The address member of an answer, as a record keeps it.
json address_of(const json& answer, const char* key) { return exit_ip_text(answer[key].get<std::string>()); }

std::string ip_info_url() {
  return "http://" + ip_info_host() + "/json/?fields=status,query,countryCode,country,isp,org,as,hosting,proxy,mobile&lang=en";
}

std::optional<json> from_ip_api(const std::optional<core::SystemProxy>& proxy) {
  auto v = http_get_via(ip_info_url(), proxy);
  if (!has_text(v, "query") || !v->contains("status") || (*v)["status"] != "success") return std::nullopt;
  std::string org = text_of(*v, "org"), isp = text_of(*v, "isp"), as = text_of(*v, "as");
  return json{{"query", address_of(*v, "query")},
              {"countryCode", copy_of(*v, "countryCode")},
              {"country", copy_of(*v, "country")},
              {"isp", isp},
              {"org", org},
              {"as", as},
              {"hosting", is_true(*v, "hosting") || looks_like_hosting(fmt::format("{} {} {}", org, isp, as))},
              {"proxy", copy_of(*v, "proxy")},
              {"mobile", copy_of(*v, "mobile")},
              {"src", "ip-api"}};
}

std::optional<json> from_alt(const std::optional<core::SystemProxy>& proxy) {
  auto v = http_get_via("https://" + shell::service_setting("ip_info_alt_host") + "/", proxy);
  if (!has_text(v, "ip") || !is_true(*v, "success")) return std::nullopt;
  std::string org, isp;
  if (auto c = v->find("connection"); c != v->end() && c->is_object()) {
    org = text_of(*c, "org");
    isp = text_of(*c, "isp");
  }
  return json{{"query", address_of(*v, "ip")},
              {"countryCode", copy_of(*v, "country_code")},
              {"country", copy_of(*v, "country")},
              {"isp", isp},
              {"org", org},
              {"hosting", looks_like_hosting(fmt::format("{} {}", org, isp))},
              {"proxy", nullptr},
              {"mobile", nullptr},
              {"src", "ipinfo-alt"}};
}

}  // namespace

std::string ip_info_host() { return shell::service_setting("ip_info_host"); }

std::string exit_ip_line_url() { return "http://" + ip_info_host() + "/line/?fields=query"; }

std::string exit_ip_text(std::string_view text) { return clip_chars(text, kExitTextChars); }

std::optional<json> http_get_via(const std::string& url, const std::optional<core::SystemProxy>& proxy) {
  http::Request req = lookup_request(url, 4s);
  if (proxy)
    if (auto p = http::parse_proxy_address(proxy->url())) req.proxy = *p;
  auto r = http::request(req);
  if (!r) return std::nullopt;
  json v = json_parse_or_discarded(trim(r->body));
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string> http_get_text(const std::string& url) {
  auto r = http::request(lookup_request(url, 2s));
  if (!r) return std::nullopt;
  return std::string(trim(utf8_lossy(r->body)));
}

std::optional<std::string> find_ipv4(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (!is_digit(t[i]) || (i > 0 && (is_digit(t[i - 1]) || t[i - 1] == '.'))) continue;
    size_t j = i;
    bool ok = true;
    for (int group = 0; group < 4 && ok; ++group) {
      if (group > 0) {
        if (j >= t.size() || t[j] != '.') {
          ok = false;
          break;
        }
        ++j;
      }
      size_t start = j;
      // At most three digits are read, so value stays below 1000; a fourth digit then fails the
      // test for a dot or for the end.
      int value = 0;
      while (j < t.size() && is_digit(t[j]) && j - start < 3) value = value * 10 + (t[j++] - '0');
      ok = j > start && value <= 255;
    }
    if (ok && (j == t.size() || (!is_digit(t[j]) && t[j] != '.'))) return std::string(t.substr(i, j - i));
  }
  return std::nullopt;
}

bool looks_like_hosting(std::string_view text) {
  std::string lower = ascii_lower(text);
  for (std::string_view k : HOSTING_KEYWORDS)
    if (lower.find(k) != std::string::npos) return true;
  return false;
}

std::optional<json> lookup_country(const std::optional<core::SystemProxy>& proxy) {
  auto v = http_get_via("https://" + shell::service_setting("country_host") + "/", proxy);
  if (!has_text(v, "ip")) return std::nullopt;
  return json{{"query", address_of(*v, "ip")}, {"countryCode", copy_of(*v, "country")},
              {"country", nullptr},   {"isp", ""},
              {"org", ""},            {"hosting", nullptr},
              {"proxy", nullptr},     {"mobile", nullptr},
              {"src", "cc-lookup"}};
}

// Later sources give poorer records, so they serve only as fallbacks. At 4 s each, three silent
// sources block the caller for about 12 s.
std::optional<json> lookup_ip_info(const std::optional<core::SystemProxy>& proxy) {
  if (auto r = from_ip_api(proxy)) return r;
  if (auto r = from_alt(proxy)) return r;
  return lookup_country(proxy);
}

std::optional<json> probe_broadband_ip() {
  const std::string urls[] = {"http://" + shell::service_setting("checkip_host_1") + "/checkip",
                              "http://" + shell::service_setting("checkip_host_2") + "/dyndns/getip"};
  // The first reply holding an IPv4 address wins; every other member of the record is a constant,
  // not something looked up.
  for (const std::string& url : urls) {
    auto text = http_get_text(url);
    auto ip = text ? find_ipv4(*text) : std::nullopt;
    if (!ip) continue;
    return json{{"query", *ip},  {"countryCode", "CN"}, {"country", "China"}, {"isp", ""},
                {"org", "本机宽带"}, {"as", ""},          {"hosting", false},    {"proxy", false},
                {"mobile", nullptr}, {"src", "line-check"}};
  }
  return std::nullopt;
}

std::optional<json> quick_ip_lookup(const std::optional<core::SystemProxy>& proxy) {
  return proxy ? lookup_country(proxy) : probe_broadband_ip();
}

json carrier_of(const json& info) {
  std::string as = text_of(info, "as"), isp = text_of(info, "isp"), org = text_of(info, "org");
  bool hosting = is_true(info, "hosting");
  std::string t = ascii_upper(fmt::format("{} {} {}", as, isp, org));
  const Carrier* found = &OTHER_CARRIER;
  // With "as" set to "AS4837 Example", the ct row finds nothing, the cu row matches and the search
  // stops there. If hosting is true the code stays cu, but confident becomes false.
  for (const Carrier& c : CARRIER_TABLE) {
    for (std::string_view k : c.keywords)
      if (!k.empty() && t.find(k) != std::string::npos) found = &c;
    if (found != &OTHER_CARRIER) break;
  }
  bool other = found == &OTHER_CARRIER;
  return json{{"code", found->code},      {"name", found->name}, {"ip", text_of(info, "query")},
              {"isp", isp},               {"asn", as},           {"hosting", hosting},
              {"confident", !other && !hosting}};
}

// Needs lookup_ip_info rather than probe_broadband_ip, whose record has empty "as" and isp texts
// and so nothing for carrier_of to match.
expected<json, std::string> detect_carrier() {
  // The user's own line is wanted, not the proxy's exit.
  auto info = lookup_ip_info(std::nullopt);
  if (!info) return unexpected(std::string("拿不到本机网络信息"));
  return carrier_of(*info);
}

}  // namespace qv::subs
