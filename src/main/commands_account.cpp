#include "main/command_groups.h"

namespace qv::app {

// Commands of the account, shop, cloud sync and self-update.
std::vector<Command> account_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"app_version", {}, task, nullptr},
      {"apply_update_and_restart", {}, direct, nullptr},
      {"auth_login", {{"email", text}, {"password", text}}, task, nullptr},
      {"auth_logout", {}, task, nullptr},
      {"auth_me", {}, task, nullptr},
      {"auth_meta", {}, task, nullptr},
      {"auth_register", {{"email", text}, {"code", text}, {"password", text}}, task, nullptr},
      {"auth_send_code", {{"email", text}, {"scene", text}}, task, nullptr},
      {"auth_set_nickname", {{"nickname", text}}, task, nullptr},
      {"auth_state", {}, task, nullptr},
      {"device_report", {}, task, nullptr},
      {"my_resources", {}, task, nullptr},
      {"redeem_code", {{"code", text}}, task, nullptr},
      {"shop_my_orders", {}, task, nullptr},
      {"shop_order",
       {{"plan", i64}, {"kind", text, opt}, {"gb", i64, opt}, {"carrier", text, opt}},
       task,
       nullptr},
      {"shop_order_cancel", {{"no", text}}, task, nullptr},
      {"shop_order_get", {{"no", text}}, task, nullptr},
      {"shop_plans", {}, task, nullptr},
      {"sync_pack", {}, task, nullptr},
      {"sync_preview", {}, task, nullptr},
      {"sync_pull", {}, task, nullptr},
      {"sync_push",
       {{"revision", u64}, {"payload", text}, {"clientTs", u64}, {"force", boolean}},
       task,
       nullptr},
      {"sync_state", {}, task, nullptr},
      {"update_check", {}, blocking, nullptr},
      {"update_download", {}, blocking, nullptr},
  };
}

}  // namespace qv::app
