/*
 * Runs the account commands over the API client and keeps auth.json in step with their replies.
 * Login and registration share sign_in, while the commands that answer a profile pass through
 * store_profile, so auth_state can later describe the user from the file alone.
 */
#include "account/sign_in.h"

#include "auth/api.h"
#include "auth/auth_file.h"

namespace qv::account {
namespace {

// The page reads only the profile; the secrets stay in auth.json.
expected<json, std::string> sign_in(std::string_view path, const json& body) {
  auto data = api_post(path, body, false);
  if (!data) return data;
  // Storing comes before the erasures because it needs the values they remove. If it fails, the
  // whole sign-in is reported as failed.
  if (auto stored = store_login_response(*data); !stored) return unexpected(stored.error());
  data->erase("token");
  data->erase("refresh");
  return data;
}

// A failed request passes through and leaves the stored user as it was.
expected<json, std::string> store_profile(expected<json, std::string> profile) {
  if (profile) set_auth_member("user", *profile);
  return profile;
}

}  // namespace

json auth_state() {
  json a = load_auth_file();
  if (token_of(a).empty()) return {{"logged_in", false}};
  // A stored token without a user gives a null user, not an error.
  return {{"logged_in", true}, {"user", a.value("user", json())}};
}

expected<json, std::string> auth_login(const std::string& email, const std::string& password) {
  return sign_in("/auth/login", {{"email", email}, {"password", password}});
}

expected<json, std::string> auth_register(const std::string& email, const std::string& code,
                                          const std::string& password) {
  return sign_in("/auth/register", {{"code", code}, {"email", email}, {"password", password}});
}

expected<json, std::string> auth_send_code(const std::string& email, const std::string& scene) {
  return api_post("/auth/send-code", {{"email", email}, {"scene", scene.empty() ? "register" : scene}}, false);
}

expected<json, std::string> auth_meta() { return api_get("/meta", false); }

expected<json, std::string> auth_me() { return store_profile(api_get("/me", true)); }

expected<json, std::string> auth_set_nickname(const std::string& nickname) {
  return store_profile(api_post("/me/nickname", {{"nickname", nickname}}, true));
}

void auth_logout() { clear_auth_file(); }

}  // namespace qv::account
