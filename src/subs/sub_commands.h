#pragma once
// The subscription commands of the pages and the automatic update of the active subscription. Every
// change goes to the store and then, where it can change what the core runs, through apply_config.
// The store lock is held only around each load-change-save, never across a download or apply_config.
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/json.h"
#include "common/yaml.h"
#include "subs/download.h"

namespace qv::subs {

// What a local file or pasted text turned into.
struct ParsedSubscription : PreparedSubscription {
  std::string name;
};

expected<ParsedSubscription, std::string> import_subscription_file(const std::string& path);
// Adds a new active entry for parsed and applies it; answers the import object.
expected<json, std::string> import_subscription(ParsedSubscription parsed, const std::string& source);
// Downloads (or for "file://" re-reads) one entry, stores it and applies it.
expected<std::string, std::string> update_subscription(const std::string& id);

// Command bodies.
expected<std::string, std::string> sub_add(const std::string& url, std::optional<bool> activate);
expected<json, std::string> sub_import_file(const std::string& path);
expected<json, std::string> sub_import_text(const std::string& name, const std::string& text);
json subs_list();
json sub_proxies();
expected<std::string, std::string> subs_update_all();
expected<json, std::string> subs_update_one(const std::string& id);
expected<std::string, std::string> sub_use(const std::string& id);
expected<std::string, std::string> sub_delete(const std::string& id);

// One check of the automatic updater at now_s (seconds since 1970): refreshes the active entry when
// the setting sub_auto_hours (a whole number of hours above 0) has passed since its last update.
void auto_update_check(uint64_t now_s);
// Thread body, never returns: a check every 60 s, the first 60 s after start.
void sub_auto_updater();

}  // namespace qv::subs
