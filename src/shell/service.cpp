#include "shell/service.h"

#include "common/json.h"
#include "common/text.h"
#include "os/paths.h"
#include "shell/files.h"

namespace qv::shell {
namespace fs = std::filesystem;
namespace {

struct ServiceKey {
  std::string_view key;
  std::string_view fallback;  // the built-in value
  size_t max_bytes = 0;       // a longer value is not used (0: no limit)
};

// The account API's host also serves the updates unless service.json moves them.
constexpr std::string_view kAccountHost = "https://quillvane.vatrel.top";

// Every key service.json may hold besides payload_key.
constexpr ServiceKey kKeys[] = {
    // The service's own servers, as scheme and host (and port), no path.
    {"account_host", kAccountHost},
    {"resource_host", "https://res.quillvane.vatrel.top"},
    {"update_host", kAccountHost},
    // The subscription site: relative subscription addresses that a redeemed code gives are on it.
    {"sub_site", kAccountHost},
    // The connectivity-check address of delay tests and generated url-test groups.
    {"generate_204", "http://www.gstatic.com/generate_204"},
    // IP look-ups: the first information service (it also answers the exit-IP line, whose host a SOCKS5
    // request names in one length byte), the second, the country service, the check-IP text services.
    {"ip_info_host", "ip-api.com", 255},
    {"ip_info_alt_host", "ipwho.is"},
    {"country_host", "api.country.is"},
    {"checkip_host_1", "checkip.amazonaws.com"},
    {"checkip_host_2", "members.3322.org"},
    // Bandwidth sources: the speed-test endpoint, the two software mirrors, the second speed-test server.
    {"speedtest_host", "speed.cloudflare.com"},
    {"mirror_host_1", "mirrors.huaweicloud.com"},
    {"mirror_host_2", "mirrors.163.com"},
    {"speedtest_alt_host", "speedtest.tele2.net"},
    // The nine sites of the reachability check, by site key.
    {"site_google", "www.google.com"},
    {"site_github", "github.com"},
    {"site_youtube", "www.youtube.com"},
    {"site_chatgpt", "chatgpt.com"},
    {"site_claude", "claude.ai"},
    {"site_gemini", "gemini.google.com"},
    {"site_netflix", "www.netflix.com"},
    {"site_disney", "www.disneyplus.com"},
    {"site_prime", "www.primevideo.com"},
    // A PEM file of trust anchors for the site checks and the HTTPS IP look-ups in place of the
    // system's (test servers).
    {"ca_file", ""},
};

// The object the file holds; none when the file is missing, unreadable or not a JSON object.
expected<json, std::string> load_service_file() {
  fs::path p = service_file_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return json::object();
  auto text = read_file(p);
  if (!text) return unexpected("服务配置文件读不出来：" + os::path_text(p));
  json v = json_parse_or_discarded(*text);
  if (!v.is_object()) return unexpected("服务配置文件不是 JSON 对象：" + os::path_text(p));
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

fs::path service_file_path() {
  if (auto v = os::env_text("QVANE_SERVICE_FILE"); v && !trim(*v).empty()) return os::u8path(*v);
  return os::executable_path().parent_path() / "service.json";
}

std::string service_setting(std::string_view key) {
  const ServiceKey* known = nullptr;
  for (const auto& k : kKeys)
    if (k.key == key) known = &k;
  if (!known) return "";
  auto file = load_service_file();
  if (file) {
    auto it = file->find(std::string(key));
    if (it != file->end() && it->is_string()) {
      std::string_view v = trim(it->get_ref<const std::string&>());
      if (!v.empty() && (known->max_bytes == 0 || v.size() <= known->max_bytes)) return std::string(v);
    }
  }
  return std::string(known->fallback);
}

expected<std::string, std::string> payload_key() {
  auto file = load_service_file();
  if (!file) return unexpected(file.error());
  auto it = file->find("payload_key");
  if (it == file->end() || !it->is_string() || trim(it->get<std::string>()).empty())
    return unexpected("未配置订阅密钥（服务配置的 payload_key）");
  std::string_view hex = trim(it->get_ref<const std::string&>());
  std::string key;
  if (hex.size() == 64) {
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      key.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  if (key.size() != 32) return unexpected("订阅密钥格式不对：应为 64 位十六进制（32 字节）");
  return key;
}

}  // namespace qv::shell
