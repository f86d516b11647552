#pragma once
// LAN sharing, TUN mode and the UWP loopback exemptions: each switch stores its setting and has the
// configuration rebuilt and brought to the core; lan_ip is the address other machines reach.
#include <array>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::core {

// The Store apps whose loopback exemption uwp_set grants or revokes, in this order.
inline constexpr std::array<std::string_view, 8> UWP_LOOPBACK_FAMILIES = {
    "Microsoft.MicrosoftEdge_8wekyb3d8bbwe",      "Microsoft.WindowsStore_8wekyb3d8bbwe",
    "Microsoft.MicrosoftOfficeHub_8wekyb3d8bbwe", "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
    "Microsoft.ZuneMusic_8wekyb3d8bbwe",          "Microsoft.ZuneVideo_8wekyb3d8bbwe",
    "Microsoft.SkypeApp_kzf8qxf38zg5c",           "Microsoft.YourPhone_8wekyb3d8bbwe",
};

// The local address of the default route; "127.0.0.1" without one.
std::string lan_ip();
expected<std::string, std::string> lan_set(bool enable);
// On: a full core restart, retried once after 600 ms, rolled back to non-TUN when both fail.
// Off: through apply_config.
expected<std::string, std::string> tun_set(bool enable);
bool uwp_get();
expected<std::string, std::string> uwp_set(bool enable);

}  // namespace qv::core
