#pragma once
// Cloud sync: one copy of a few settings, the landing store and the subscriptions (index and YAML
// files) kept with the service under a revision. A push is sync_pack then sync_push; a pull is
// sync_preview then sync_pull, which checks everything pulled before it writes a store, takes only
// values the program would write itself, and rolls back all it wrote when the pulled configuration
// does not apply (the core falling back to direct-only included). Its copies of the stores it
// overwrites become the ".bak" ones only once it applied. The pack carries proxy passwords: it is
// never logged.
#include <cstdint>
#include <string>

#include "common/expected.h"
#include "common/json.h"

namespace qv::account {

// Embedded YAML of subscriptions that can be downloaded again stays within this many bytes.
inline constexpr uint64_t kSyncYamlBudget = 389'120;

// {at, logged_in, revision}; no request.
json sync_state();
// {client_ts, landing_count, payload, revision, settings_count, size}; no request.
json sync_pack();
// {conflict: false, revision}, or on a 409 {conflict: true, server_client_ts, server_revision,
// server_size, server_updated_at}.
expected<json, std::string> sync_push_request(uint64_t revision, const std::string& payload, uint64_t client_ts,
                                              bool force);
// {empty, local_revision, newer, revision, size, updated_at}.
expected<json, std::string> sync_preview();
// {applied: false, msg, revision: 0} when the service holds nothing; else {applied: true, msg (what
// apply_config answered), revision, updated_at}. Pulled settings of another type or range, landing
// nodes the landing form would refuse and subscription texts past the download limit are left out,
// each kind with one "[sync]" log line.
expected<json, std::string> sync_pull();

}  // namespace qv::account
