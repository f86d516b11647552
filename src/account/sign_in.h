#pragma once
// The account commands: sign-in and registration, the mail code, the service's metadata, the user's
// profile and nickname, and signing out. Every request goes through the account API client.
#include <string>

#include "common/expected.h"
#include "common/json.h"

namespace qv::account {

// {logged_in: true, user} when a token is stored, else {logged_in: false}; no request.
json auth_state();
// The reply's data without its token and refresh value, once the sign-in is stored.
expected<json, std::string> auth_login(const std::string& email, const std::string& password);
expected<json, std::string> auth_register(const std::string& email, const std::string& code,
                                          const std::string& password);
// An empty scene asks for a registration code.
expected<json, std::string> auth_send_code(const std::string& email, const std::string& scene);
expected<json, std::string> auth_meta();
// The profile, also stored as the member user.
expected<json, std::string> auth_me();
expected<json, std::string> auth_set_nickname(const std::string& nickname);
// Deletes auth.json (device.json stays); no request.
void auth_logout();

}  // namespace qv::account
