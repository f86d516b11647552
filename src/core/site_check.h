#pragma once
// Reachability of nine well-known sites, each one timed HTTPS request the way the user's programs
// go: through the system proxy when one is set, else directly. Hosts are service settings.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/sysproxy.h"

namespace qv::core {

struct SiteEntry {
  std::string_view key;
  std::string_view label;
  std::string_view path;  // after the host taken from the service setting "site_<key>"
};

inline constexpr std::array<SiteEntry, 9> SITE_TABLE = {{
    {"google", "Google", "/generate_204"},
    {"github", "GitHub", "/"},
    {"youtube", "YouTube", "/"},
    {"chatgpt", "ChatGPT", "/"},
    {"claude", "Claude", "/"},
    {"gemini", "Gemini", "/"},
    {"netflix", "Netflix", "/"},
    {"disney", "Disney+", "/"},
    {"prime", "Prime Video", "/"},
}};

// {key, ms, name, ok}: ok when a status below 400 came within 4 s; ms then the time to it.
json site_probe_worker(const std::optional<SystemProxy>& proxy, const SiteEntry& site);
// All nine at once, one thread each, in table order; logs "[svc] 检测完成 …".
json run_site_checks();
// One site by its exact key; an unknown key answers ok false without a request.
json service_check_one_job(std::string_view key);

}  // namespace qv::core
