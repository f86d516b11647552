#pragma once
// Shop, orders, the user's resources and redeem codes: each command relays one resource API request
// and answers the service's data unchanged; nothing is stored here.
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/json.h"

namespace qv::account {

expected<json, std::string> shop_plans();
expected<json, std::string> shop_my_orders();
// POST /shop/order with {carrier?, pay_kind (kind, else "alipay"), plan_id, traffic_gb?}; members
// not given are left out.
expected<json, std::string> create_shop_order(int64_t plan, const std::optional<std::string>& kind,
                                              std::optional<int64_t> gb, const std::optional<std::string>& carrier);
// The order number travels as one percent-encoded path segment.
expected<json, std::string> shop_order_get(const std::string& no);
expected<json, std::string> shop_order_cancel(const std::string& no);
expected<json, std::string> my_resources();
// The code is sent exactly as given.
expected<json, std::string> redeem_code(const std::string& code);

}  // namespace qv::account
