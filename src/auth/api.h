#pragma once
// The client of the service's account API and resource API: URLs, the stored token, time-outs, the
// resource API's retries, the reply envelope, and the classified error texts the whole account
// subsystem answers with ("SERVER|", "UNAUTHORIZED|", "NETWORK|", or the service's own code).
//
// The account API is reached directly, never through a proxy, with a connection of its own per
// request. The resource API follows the system proxy in force, through one shared client that keeps
// up to four idle connections and is rebuilt when the system proxy changes.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "os/http.h"

namespace qv::account {

// QVANE_API_BASE as it stands (read on every call); when unset or not valid text, the account host
// setting followed by "/api/v1".
std::string api_base_url();
// The resource host setting followed by "/res/api/v1".
std::string res_api_base_url();

// An account API request: connect 6 s, whole request 15 s, no proxy, up to 5 redirects, a connection
// of its own.
os::http::Request build_api_agent();

// What one request brought back.
struct ApiReply {
  long status = 0;      // 0: no HTTP reply came
  std::string body;     // the whole body, when it arrived
  std::string error;    // why no reply came, or why its body could not be read
  bool unsent = false;  // the request never reached the server
  bool too_large = false;  // its body was over the reply limit and was not read on
};

// One account API request (POST with the body as compact JSON); the token goes along when with_token
// is set and one is stored.
ApiReply api_request(os::http::Method method, std::string_view path, const json* body, bool with_token);
// The envelope's data or the classified error; a reply below 400 whose envelope error is
// "UNAUTHORIZED|..." deletes auth.json first.
expected<json, std::string> api_get(std::string_view path, bool with_token);
expected<json, std::string> api_post(std::string_view path, const json& body, bool with_token);

// data (null when absent) of {"ok": true}; else "{code}|{msg}", with "SERVER" and "操作失败" for a
// code or message that is not a string, and "SERVER|操作失败" for anything but an object.
expected<json, std::string> parse_api_envelope(const json& value);
// The body as JSON, or the reader's error text (which quotes nothing of the body); a body nested
// deeper than kMaxJsonDepth is refused.
expected<json, std::string> read_json_body(const ApiReply& reply);
// The account API's text for a reply that is no reply at all, or has a status of 400 and above.
std::string classify_api_error(const ApiReply& reply);
// What a reply means, without side effects: the envelope's data or the error text; a body over the
// reply limit is "SERVER|" with the text saying so, whatever the status. Account API:
// classify_api_error for no reply or 400 and above. Resource API (a reply, status not 0): for 400
// and above "SERVER|" with the body's string msg, else "SERVER|服务返回 {status}".
expected<json, std::string> open_api_reply(const ApiReply& reply);
expected<json, std::string> open_res_reply(const ApiReply& reply);

// Whether a resource request may be sent again after a transport failure. A POST that must not
// happen twice (an order, a cancel, a redeem) goes again only when it never reached the server, and
// never on a kept connection; one that left unanswered fails saying it was sent once.
enum class Resend { after_any_failure, only_if_unsent };

// "POST" sends body (the JSON literal null when none) as compact JSON; any other method is a GET.
// Up to three attempts after transport failures, 0.7 s and 1.5 s apart, each logged as
// "[res] {method} {path} 第 {n}/3 次失败：{error}".
expected<json, std::string> res_api_request(std::string_view method, std::string_view path,
                                            const std::optional<json>& body = std::nullopt,
                                            Resend resend = Resend::after_any_failure);

}  // namespace qv::account
