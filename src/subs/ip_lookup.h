#pragma once
// Who the public internet sees: the exit IP, its country, provider and whether it is a data centre,
// from the public IP-information, country and check-IP services named in the service settings, and
// the carrier of the user's own line. Every look-up is silent about failures: it answers none.
//
// An IpInfo record is a JSON object: query, countryCode, country, isp, org, as (first service and the
// local line only), hosting, proxy, mobile, src.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "core/sysproxy.h"

namespace qv::subs {

// The host of the first IP-information service (at most 255 bytes), and its exit-IP line address.
std::string ip_info_host();
std::string exit_ip_line_url();
// An exit address as answers and log lines give it: a text longer than any address is cut to 64
// characters.
std::string exit_ip_text(std::string_view text);

// GET through proxy (none: direct), 4 s in all; the trimmed body as JSON. None on a transport
// failure, a status of 400 or more, or a body that is not JSON.
std::optional<json> http_get_via(const std::string& url, const std::optional<core::SystemProxy>& proxy);
// GET without any proxy, 2 s in all; the trimmed body.
std::optional<std::string> http_get_text(const std::string& url);

// The first dotted IPv4 address standing on its own in text (letters may touch it, digits and dots not).
std::optional<std::string> find_ipv4(std::string_view text);
// Whether the text names a data centre, hosting or cloud provider (any letter case, as a substring).
bool looks_like_hosting(std::string_view text);

// The three information sources in turn, each through proxy.
std::optional<json> lookup_ip_info(const std::optional<core::SystemProxy>& proxy);
// The country service alone.
std::optional<json> lookup_country(const std::optional<core::SystemProxy>& proxy);
// The check-IP text services, directly: the local-line record.
std::optional<json> probe_broadband_ip();
// The refresher's quick look-up: the local line without a proxy, else the country service through it.
std::optional<json> quick_ip_lookup(const std::optional<core::SystemProxy>& proxy);

// The carrier answer for a record: {code, name, ip, isp, asn, hosting, confident}.
json carrier_of(const json& info);
// Command body: the user's own line, bypassing every proxy; "拿不到本机网络信息" when no source answers.
expected<json, std::string> detect_carrier();

}  // namespace qv::subs
