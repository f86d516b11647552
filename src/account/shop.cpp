/*
 * Builds the paths and JSON bodies of the shop requests and returns whatever res_api_request
 * gives. The reads are GETs with the default resend rule. The three POSTs, which create an order,
 * cancel one or redeem a code, pass Resend::only_if_unsent, because a second sending could act
 * twice.
 */
#include "account/shop.h"

#include "auth/api.h"
#include "core/controller.h"

namespace qv::account {
namespace {

// A segment of dots alone would be taken as "this" or "parent" folder and leave the order's path.
std::string order_path(const std::string& no) {
  // ".." becomes "/shop/order/%2E%2E", while "a.b" holds another character and goes through
  // percent_encode whole.
  bool dots = !no.empty() && no.find_first_not_of('.') == std::string::npos;
  std::string segment;
  if (dots)
    for (size_t i = 0; i < no.size(); ++i) segment += "%2E";
  else
    segment = core::percent_encode(no);
  return "/shop/order/" + segment;
}

}  // namespace

expected<json, std::string> shop_plans() { return res_api_request("GET", "/shop/plans"); }

expected<json, std::string> shop_my_orders() { return res_api_request("GET", "/shop/orders"); }

expected<json, std::string> create_shop_order(int64_t plan, const std::optional<std::string>& kind,
                                              std::optional<int64_t> gb, const std::optional<std::string>& carrier) {
  json body = {{"pay_kind", kind.value_or("alipay")}, {"plan_id", plan}};
  // Only nullopt leaves a member out: a gb of 0 is still sent as traffic_gb 0, and an empty
  // carrier as "".
  if (carrier) body["carrier"] = *carrier;
  if (gb) body["traffic_gb"] = *gb;
  return res_api_request("POST", "/shop/order", body, Resend::only_if_unsent);
}

expected<json, std::string> shop_order_get(const std::string& no) { return res_api_request("GET", order_path(no)); }

expected<json, std::string> shop_order_cancel(const std::string& no) {
  return res_api_request("POST", order_path(no) + "/cancel", std::nullopt, Resend::only_if_unsent);
}

expected<json, std::string> my_resources() { return res_api_request("GET", "/my/resources"); }

expected<json, std::string> redeem_code(const std::string& code) {
  return res_api_request("POST", "/redeem", json{{"code", code}}, Resend::only_if_unsent);
}

}  // namespace qv::account
