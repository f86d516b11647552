#pragma once
// config.yaml, the one file the core runs on: built from the active subscription, the settings and
// the landing node; and the direct-only fallback written when the core refuses it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/yaml.h"
#include "core/core_process.h"

namespace qv::subs {
struct LandingItem;
struct LandingStore;
}  // namespace qv::subs

namespace qv::core {

// Entries of `rules` in the last built configuration.
extern std::atomic<uint64_t> RULE_COUNT;
// Bandwidth-test listeners: (node name, local port), written by the bandwidth commands.
extern Locked<std::vector<std::pair<std::string, uint16_t>>> BW_TEST_LISTENERS;

std::filesystem::path core_config_path();

// A subscription's tree as its importer has just read it from the text it stored (listener keys
// stripped), so that the build need not read the same text again.
struct SourceTree {
  std::string sub_id;
  YamlValue tree;
  size_t bytes = 0;                         // the size of that text
  std::filesystem::file_time_type stamp{};  // the file's subs::sub_yaml_stamp right after that write
};

// Rebuilds config.yaml from the stores and answers its path; *written, when asked for, gets the text
// written (a reload sends it without reading the file back). A given tree stands for the active
// subscription's text when it is that subscription's and its file has not been written since (a
// later update's text wins); the build takes it. Builds are serialised,
// and the file is replaced whole (".tmp" sibling, then rename), so a reader never sees a mixed file.
expected<std::filesystem::path, std::string> build_core_config(std::string* written = nullptr,
                                                               SourceTree* given = nullptr);
// Whether config.yaml was built during this run (or given its secret), and so carries this run's
// controller secret.
bool config_built_this_run();
// Puts this run's controller secret into an existing config.yaml, through the tree and atomically;
// every other value stays as written. Fails with the reading, parsing or writing error.
expected<void, std::string> renew_config_secret();

// The direct-only configuration that keeps the old file's port, controller and secret (this run's
// secret when the old file has none, so the controller is never left open).
struct DegradedConfig {
  int64_t port = 0;
  std::string controller;
  std::string text;  // serialised; "" when it cannot be
};
DegradedConfig degraded_config(std::string_view old_text);
// Replaces config.yaml with text under the build lock.
expected<void, std::string> write_core_config(std::string_view text);

// "落地·" and the item's name, or its server when the name is blank, with "," written "，" and
// line breaks as blanks, and no white space at the end, so that it stays one field of a rule.
std::string landing_proxy_name(const subs::LandingItem& item);
// The item whose id is the store's current one; null when none.
const subs::LandingItem* current_landing_item(const subs::LandingStore& store);

// text for log lines and diagnostics: the value of every password or secret field replaced by "***",
// and so every occurrence of a proxy password of config.yaml, a landing password or the controller
// secret that is at least 6 characters long.
std::string scrub_secrets(std::string text);

}  // namespace qv::core
