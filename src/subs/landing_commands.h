#pragma once
// The commands that add, edit, choose, switch and delete landing nodes. Each one loads, changes and
// writes landing.json under the store lock, then hands over to apply_config with the lock released.
// A store that cannot be written fails the command ("落地保存失败：{reason}") before apply_config,
// so the core never runs on something other than what the page was told.
#include <optional>
#include <string>

#include "common/expected.h"

namespace qv::subs {

// landing_save: id "" adds a node; answers "落地已保存 · {apply answer}" while the landing is on.
expected<std::string, std::string> save_landing_item(const std::string& id, const std::string& name,
                                                     const std::string& server, const std::string& port,
                                                     const std::string& username, const std::string& password,
                                                     const std::optional<std::string>& protocol);
expected<std::string, std::string> landing_select(const std::string& id);
expected<std::string, std::string> landing_toggle(bool enable);
expected<std::string, std::string> landing_delete(const std::string& id);

}  // namespace qv::subs
