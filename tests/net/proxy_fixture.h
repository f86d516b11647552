#pragma once
// Shared by the system-proxy tests: writing the registry stand-in and the backup as the program does.
#include <gtest/gtest.h>

#include <ostream>

#include "common/json.h"
#include "core/sysproxy.h"
#include "os/registry.h"

namespace qv::core {

// How gtest shows a triple in a failure.
inline void PrintTo(const ProxySettings& s, std::ostream* o) {
  *o << "{" << s.enable << ", '" << s.server << "', '" << s.override << "'}";
}

namespace test_fixture {

inline void set_registry(const ProxySettings& s) {
  ASSERT_TRUE(os::registry_set_dword(kInternetSettingsKey, "ProxyEnable", s.enable));
  ASSERT_TRUE(os::registry_set_string(kInternetSettingsKey, "ProxyServer", s.server));
  ASSERT_TRUE(os::registry_set_string(kInternetSettingsKey, "ProxyOverride", s.override));
}

// proxy_backup.json exactly as the program writes it.
inline std::string backup_text(const ProxySettings& b) {
  ordered_json v;
  v["enable"] = b.enable;
  v["server"] = b.server;
  v["override"] = b.override;
  return json_pretty(v);
}

}  // namespace test_fixture
}  // namespace qv::core
