/*
 * Binds the page's account, shop, sync and update calls to the functions that do the work, and
 * returns them as one group for the command table. Each body reads its checked arguments by key
 * and converts the result to an Outcome. Calls that can fail pass through outcome or
 * null_or_error, which turn their error text into the call's error, while the others return their
 * value directly. The update check and download run as blocking jobs and supply their own answers
 * for a fault.
 */
#include "account/device.h"
#include "account/shop.h"
#include "account/sign_in.h"
#include "account/sync.h"
#include "account/update.h"
#include "account/update_install.h"
#include "main/command_groups.h"
#include "shell/log.h"

namespace qv::app {

// Commands of the account, shop, cloud sync and self-update.
std::vector<Command> account_commands() {
  using enum ArgType;
  using enum RunsAs;
  // Names the third ArgSpec field at the point of use; an argument written without it is required.
  [[maybe_unused]] constexpr bool opt = true;
  // Entries follow the field order of Command: name, arguments, where it runs, body and an
  // optional fault answer. The lambdas capture nothing, because Body is a plain function pointer.
  // Keys passed to the accessors must match the listed keys and types exactly, and the compiler
  // does not check this.
  return {
      {"app_version", {}, task, [](const Args&) -> Outcome { return account::app_version(); }},
      {"apply_update_and_restart",
       {},
       direct,
       [](const Args&) { return null_or_error(account::apply_update_and_restart()); }},
      {"auth_login",
       {{"email", text}, {"password", text}},
       task,
       [](const Args& a) { return outcome(account::auth_login(a.text("email"), a.text("password"))); }},
      {"auth_logout", {}, task, [](const Args&) -> Outcome { return account::auth_logout(), json(); }},
      {"auth_me", {}, task, [](const Args&) { return outcome(account::auth_me()); }},
      {"auth_meta", {}, task, [](const Args&) { return outcome(account::auth_meta()); }},
      {"auth_register",
       {{"email", text}, {"code", text}, {"password", text}},
       task,
       [](const Args& a) {
         // Three strings in a row: swapping two of them would still compile, so keep the order in
         // step with auth_register.
         return outcome(account::auth_register(a.text("email"), a.text("code"), a.text("password")));
       }},
      {"auth_send_code",
       {{"email", text}, {"scene", text}},
       task,
       [](const Args& a) { return outcome(account::auth_send_code(a.text("email"), a.text("scene"))); }},
      {"auth_set_nickname",
       {{"nickname", text}},
       task,
       [](const Args& a) { return outcome(account::auth_set_nickname(a.text("nickname"))); }},
      {"auth_state", {}, task, [](const Args&) -> Outcome { return account::auth_state(); }},
      {"device_report", {}, task, [](const Args&) { return outcome(account::device_report()); }},
      {"my_resources", {}, task, [](const Args&) { return outcome(account::my_resources()); }},
      {"redeem_code",
       {{"code", text}},
       task,
       [](const Args& a) { return outcome(account::redeem_code(a.text("code"))); }},
      {"shop_my_orders", {}, task, [](const Args&) { return outcome(account::shop_my_orders()); }},
      {"shop_order",
       {{"plan", i64}, {"kind", text, opt}, {"gb", i64, opt}, {"carrier", text, opt}},
       task,
       [](const Args& a) {
         // Only plan is required. A kind, gb or carrier that is missing or null arrives as none,
         // so the shop code can tell "not given" from an empty string or 0.
         return outcome(account::create_shop_order(a.i64("plan"), a.opt_text("kind"), a.opt_i64("gb"),
                                                   a.opt_text("carrier")));
       }},
      {"shop_order_cancel",
       {{"no", text}},
       task,
       [](const Args& a) { return outcome(account::shop_order_cancel(a.text("no"))); }},
      {"shop_order_get",
       {{"no", text}},
       task,
       [](const Args& a) { return outcome(account::shop_order_get(a.text("no"))); }},
      {"shop_plans", {}, task, [](const Args&) { return outcome(account::shop_plans()); }},
      {"sync_pack", {}, task, [](const Args&) -> Outcome { return account::sync_pack(); }},
      {"sync_preview", {}, task, [](const Args&) { return outcome(account::sync_preview()); }},
      {"sync_pull", {}, task, [](const Args&) { return outcome(account::sync_pull()); }},
      {"sync_push",
       {{"revision", u64}, {"payload", text}, {"clientTs", u64}, {"force", boolean}},
       task,
       [](const Args& a) {
         // Both numbers are u64, so a negative revision or clientTs is refused before this body
         // runs. force has no default: a call that leaves it out is answered with "command
         // sync_push missing required key force".
         return outcome(account::sync_push_request(a.u64("revision"), a.text("payload"), a.u64("clientTs"),
                                                   a.boolean("force")));
       }},
      {"sync_state", {}, task, [](const Args&) -> Outcome { return account::sync_state(); }},
      {"update_check",
       {},
       blocking,
       [](const Args&) -> Outcome { return account::update_check_job(); },
       [](const std::string& what) -> Outcome { return json{{"error", what}, {"ok", false}}; }},
      {"update_download",
       {},
       blocking,
       [](const Args&) -> Outcome { return account::update_download_job(account::emit_update_progress); },
       [](const std::string& what) -> Outcome {
         // The general handler has already logged the fault; this adds a line to the app log. The
         // answer is a successful Outcome holding ok false and the error text, so the page reads
         // the failure from the object and not from a rejected call.
         shell::append_app_log("[更新] 下载线程异常：" + what);
         return json{{"error", "下载线程异常：" + what}, {"ok", false}};
       }},
  };
}

}  // namespace qv::app
