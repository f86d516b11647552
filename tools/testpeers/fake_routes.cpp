// The fake service's behaviour: accounts and tokens, sync slots, plans, orders, redeem codes and the
// update manifest, all on one JSON state document that the control endpoint can read and patch.
#include <ctime>
#include <memory>

#include "common/base64.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/text.h"
#include "os/file.h"
#include "os/paths.h"
#include "fake_service.h"

namespace qv::testpeers {
namespace {

using minicore::HttpRequest;

// A 1x1 transparent PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// Both QR picture paths, /res/qr.png and /shop/qr.png, answer with this. The image is kept as
// base64 because a new order also embeds that text in a data URI.
Answer png() {
  Answer a;
  a.content_type = "image/png";
  a.body = base64_decode_strict(kPng).value_or("");
  return a;
}

// gmtime_r fills the local tm, so threads do not share a static buffer as they would with gmtime.
// The text carries no zone mark: t = 0 gives "1970-01-01 00:00:00".
std::string utc_text(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The bytes of a file of the update host that are not generated: its text, its b64, or a local
// file's content.
std::string fixed_bytes(const json& f) {
  // The first member present wins, in the order b64, local, text. Bad base64 or an unreadable
  // local file yields empty bytes instead of an error, and so does an entry with none of the
  // three.
  if (f.contains("b64")) return base64_decode_strict(f.value("b64", "")).value_or("");
  if (f.contains("local")) return os::read_file(os::u8path(f.value("local", ""))).value_or("");
  return f.value("text", "");
}

// A file of the update host: its size and SHA-256, generated ones hashed piece by piece.
std::pair<uint64_t, std::string> file_digest(const json& f) {
  // The digest has to describe exactly the bytes that update_host serves, so the same test on
  // "size" separates generated files from fixed ones in both places.
  Sha256 h;
  uint64_t size = 0;
  if (f.contains("size")) {
    size = f.value("size", uint64_t{0});
    // Cutting the prefix to size keeps the subtraction below from wrapping around. With size 2 and
    // prefix "MZAB", only "MZ" is hashed and nothing is left over.
    std::string prefix = f.value("prefix", "").substr(0, size);
    h.update(prefix);
    static const std::string block(64 * 1024, 'x');
    // With size 150000 and no prefix the pieces are 65536, 65536 and 18928 bytes. The filler must
    // stay the same character that write_generated sends, or the hash no longer matches the
    // download.
    for (uint64_t left = size - prefix.size(); left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      h.update(std::string_view(block).substr(0, n));
      left -= n;
    }
  } else {
    std::string bytes = fixed_bytes(f);
    size = bytes.size();
    h.update(bytes);
  }
  return {size, h.hex()};
}

// The id doubles as tier_no, and price_high is derived: 1500 gives 3000. traffic_tiers and specs
// are strings that hold JSON text, not nested arrays, so a client has to parse them a second time.
json plan(int id, const char* name, const char* category, int price, int days, const char* buy_mode) {
  return {{"id", id},
          {"name", name},
          {"category", category},
          {"tier_no", id},
          {"price_low", price},
          {"price_high", price * 2},
          {"days", days},
          {"traffic", "100GB"},
          {"traffic_tiers", R"([{"gb":100,"add":0,"label":"100GB","default":true},{"gb":200,"add":1000,"label":"200GB"}])"},
          {"buy_mode", buy_mode},
          {"title", name},
          {"emoji", "🚀"},
          {"color_main", "#3b82f6"},
          {"color_sub", "#93c5fd"},
          {"specs", R"([["线路","全球"],["设备","不限"]])"},
          {"note_text", "测试套餐"}};
}

// The member at key, made an object when it is not one.
json& object_at(json& j, const std::string& key) {
  // The returned reference points into j, so writes through it change the state itself. A value of
  // another type, which a state patch can leave behind, is discarded and replaced by {}.
  if (!j[key].is_object()) j[key] = json::object();
  return j[key];
}

// The request's JSON object; {} for anything else.
json parse_body(const HttpRequest& req) {
  // Falling back to {} matters because value() throws on anything but an object; handlers can then
  // read members without checking the body first.
  json v = json_parse_or_discarded(req.body);
  return v.is_object() ? v : json::object();
}

// A member of the wrong type counts as missing: {"email": 5} reads as "". Handlers thus give their
// ordinary refusal where a plain get would throw.
std::string text_of(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

// The signed-in user's email from "Authorization: Bearer <token>"; "" when none.
std::string bearer_user(json& state, const HttpRequest& req) {
  // "Bearer " is matched with its exact case and is 7 characters long, hence substr(7). Only the
  // token table is consulted here; account() also checks that the user still exists.
  auto h = req.head.get("Authorization");
  if (!h || !h->starts_with("Bearer ")) return "";
  json& tokens = object_at(state, "tokens");
  auto it = tokens.find(h->substr(7));
  return it != tokens.end() && it->is_string() ? it->get<std::string>() : "";
}

// How the account API turns away a missing or unknown token (state "unauthorized").
Answer account_unauthorized(const json& state) {
  // "status" gives the JSON envelope with 401, "text" gives an HTML page with 401, and any other
  // string gives the envelope with 200. Clients can so be tried against each way of being refused.
  std::string how = state.value("unauthorized", "envelope");
  if (how == "text") {
    Answer a;
    a.status = 401;
    a.content_type = "text/html";
    a.body = "<html><body>401 Unauthorized</body></html>";
    return a;
  }
  return error_reply(how == "status" ? 401 : 200, "UNAUTHORIZED", "登录已失效");
}

// The user must already exist, since operator[] would otherwise add an empty entry; both callers
// make sure of it. Each login adds a token and leaves earlier ones valid. The refresh value is
// only returned, not stored.
json issue_login(json& state, const std::string& email) {
  std::string token = random_hex(16);
  object_at(state, "tokens")[token] = email;
  return {{"token", token}, {"refresh", "r-" + random_hex(8)}, {"user", state["users"][email]["profile"]}};
}

// Login, mail codes, registration and /meta come before the token check; everything after it acts
// for one known user. The state is changed in place, so the caller must hold the lock that guards
// it.
Answer account(json& state, const HttpRequest& req, const std::string& path) {
  json body = parse_body(req);
  json& users = object_at(state, "users");
  if (path == "/auth/login") {
    std::string email = text_of(body, "email");
    // An unknown email and a wrong password get the same answer. contains() has to come first,
    // because operator[] on a missing email would create a user.
    if (!users.contains(email) || users[email].value("password", "") != text_of(body, "password"))
      return error_reply(200, "INVALID_CREDENTIALS", "邮箱或密码错误");
    return ok_reply(issue_login(state, email));
  }
  if (path == "/auth/send-code") {
    // No mail goes out: every address gets the code set in state "mail_code". A second request for
    // the same address overwrites the first. The scene is kept for inspection through the state;
    // registration does not compare it.
    object_at(state, "mail_codes")[text_of(body, "email")] = {{"code", state.value("mail_code", "123456")},
                                                             {"scene", text_of(body, "scene")}};
    return ok_reply({{"sent", true}});
  }
  if (path == "/auth/register") {
    std::string email = text_of(body, "email");
    json& codes = object_at(state, "mail_codes");
    // The code is checked before the email, so a taken address is reported only to a caller with
    // the right code. That refusal leaves the code in place; only a successful registration erases
    // it.
    if (!codes.contains(email) || codes[email].value("code", "") != text_of(body, "code"))
      return error_reply(200, "BAD_CODE", "验证码不正确");
    if (users.contains(email)) return error_reply(200, "EMAIL_TAKEN", "该邮箱已注册");
    // The id follows from the number of users: with one user present the next gets id 2 and uid
    // "10002".
    int id = static_cast<int>(users.size()) + 1;
    // The nickname is the part before "@". Without an "@", find returns npos and substr keeps the
    // whole text.
    users[email] = {{"password", text_of(body, "password")},
                    {"profile", {{"id", id}, {"uid", std::to_string(10000 + id)}, {"email", email},
                                 {"nickname", email.substr(0, email.find('@'))}, {"plan_expire", ""}}}};
    codes.erase(email);
    return ok_reply(issue_login(state, email));
  }
  if (path == "/meta") return ok_reply(state.value("meta", json::object()));

  std::string email = bearer_user(state, req);
  // A token can outlive its user when the state is patched. Refusing it here also keeps the lookup
  // below from creating an empty user.
  if (email.empty() || !users.contains(email)) return account_unauthorized(state);
  json& profile = users[email]["profile"];
  if (path == "/me") return ok_reply(profile);
  if (path == "/me/nickname") {
    // The value is stored as sent, whatever its JSON type, and a missing nickname becomes null.
    // profile refers into the state, so the next /me shows the change.
    profile["nickname"] = body.value("nickname", json());
    return ok_reply(profile);
  }
  if (path == "/device/report") {
    // push_back throws on a value that is neither null nor an array, hence the reset first.
    // Reports are appended without comparing ids, so a device that reports twice appears twice.
    if (!state["devices"].is_array()) state["devices"] = json::array();
    state["devices"].push_back({{"email", email}, {"device_id", body.value("device_id", json())},
                                {"name", body.value("name", json())}});
    return ok_reply({{"device_id", body.value("device_id", json())}});
  }
  // The slot starts as {} for a user who has never pushed; a pull then reads revision 0, a null
  // payload and size 0.
  json& slot = object_at(object_at(state, "sync"), email);
  uint64_t stored = slot.value("revision", uint64_t{0});
  if (path == "/sync/pull")
    return ok_reply({{"revision", stored}, {"payload", slot.value("payload", json())},
                     {"size", slot.value("size", 0)}, {"updated_at", slot.value("updated_at", json())}});
  if (path == "/sync/push") {
    // A revision that is missing, negative or not an integer counts as 0, so it can only pass
    // without force while nothing has been stored.
    uint64_t sent = body.value("revision", json(0)).is_number_unsigned() ? body["revision"].get<uint64_t>() : 0;
    // A push is refused when it builds on an older revision: with 3 stored, sending 2 conflicts,
    // while sending 3 is accepted. force must be the JSON value true; 1 or "true" does not
    // override.
    if (stored > sent && !(body.value("force", json(false)) == json(true))) {
      // The server's figures go beside ok, code and msg at the top level, not under data, so the
      // finished envelope is parsed, extended and written again.
      Answer a = error_reply(409, "CONFLICT", "云端配置更新");
      json j = json::parse(a.body);
      j.update({{"server_revision", stored}, {"server_client_ts", slot.value("client_ts", 0)},
                {"server_size", slot.value("size", 0)}, {"server_updated_at", slot.value("updated_at", json())}});
      a.body = json_compact(j);
      return a;
    }
    std::string payload = text_of(body, "payload");
    json parsed = json_parse_or_discarded(payload);
    // The new revision counts from the stored one, not from the client's: with 3 stored, a push
    // sent as 9 becomes 4. A payload that parses as JSON is kept as a structure and pulled back as
    // one; other text stays a string. size is the byte length of the text as it was sent.
    slot = {{"revision", stored + 1}, {"payload", parsed.is_discarded() ? json(payload) : parsed},
            {"size", payload.size()}, {"updated_at", utc_text(std::time(nullptr))},
            {"client_ts", body.value("client_ts", json(0))}};
    return ok_reply({{"revision", stored + 1}});
  }
  return error_reply(404, "NOT_FOUND", "没有这个接口");
}

// The plan list, feedback, usage and QR picture need no token; the paths after them do. Feedback
// gets a random number but leaves no trace in the state.
Answer resource(json& state, const HttpRequest& req, const std::string& path) {
  json body = parse_body(req);
  if (path == "/shop/plans") return ok_reply(state.value("shop", json::object()));
  if (path == "/feedback") return ok_reply({{"no", "FB" + random_hex(3)}});
  if (path == "/sub/usage") return ok_reply({{"used_bytes", 0}, {"traffic_gb", 0}});
  if (path == "/shop/qr.png") return png();

  std::string email = bearer_user(state, req);
  if (email.empty()) return error_reply(401, "UNAUTHORIZED", "请先登录");
  json& orders = object_at(state, "orders");
  json& mine = object_at(state, "resources")[email];
  // Both lists are set up on the first signed-in request, so /my/resources returns two empty
  // arrays for a new user and not null.
  if (!mine.is_object()) mine = {{"landings", json::array()}, {"subs", json::array()}};
  if (path == "/shop/orders") {
    json list = json::array();
    for (auto& [no, o] : orders.items())
      if (o.value("email", "") == email) list.push_back(o);
    return ok_reply(list);
  }
  if (path == "/shop/order") {
    // The ids are compared as JSON values, so plan_id "1" does not match the number 1. Without a
    // match chosen stays null, which is what the check after the loop relies on.
    json chosen;
    for (auto& p : state["shop"]["items"])
      if (p.is_object() && p["id"] == body.value("plan_id", json())) chosen = p;
    if (chosen.is_null()) return error_reply(400, "NO_PLAN", "套餐不存在");
    // The counter lives in the state, so a reset restarts it: 1 gives "QV100001", and the next
    // order gets "QV100002".
    uint64_t n = state.value("next_order", uint64_t{1});
    state["next_order"] = n + 1;
    std::string no = "QV" + std::to_string(100000 + n);
    orders[no] = {{"order_no", no}, {"email", email}, {"status", "pending"}, {"plan_id", chosen["id"]},
                  {"plan_name", chosen["name"]}, {"traffic_label", "100GB"}, {"amount_cents", chosen["price_low"]},
                  {"request", body}};
    // This is a copy, so the picture goes into this reply without being stored in the order or
    // repeated in the order list.
    json data = orders[no];
    data["qr_img"] = "data:image/png;base64," + std::string(kPng);
    return ok_reply(data);
  }
  if (path.starts_with("/shop/order/")) {
    // "/shop/order/" is 12 characters and "/cancel" is 7, so "/shop/order/QV100001/cancel" leaves
    // "QV100001". The suffix is cut before decoding, so an encoded slash stays part of the order
    // number.
    std::string rest = path.substr(12);
    bool cancel = rest.ends_with("/cancel");
    if (cancel) rest.resize(rest.size() - 7);
    std::string no = minicore::percent_decode(rest);
    if (!orders.contains(no)) return error_reply(404, "NO_ORDER", "订单不存在");
    if (cancel) orders[no]["status"] = "closed";
    // The status is read after a cancel, so the reply already says "closed". code stays null
    // unless a state patch adds one, as no route sets it.
    return ok_reply({{"order_no", no}, {"status", orders[no]["status"]}, {"code", orders[no].value("code", json())}});
  }
  if (path == "/my/resources") return ok_reply(mine);
  if (path == "/redeem") {
    json& codes = object_at(state, "redeem_codes");
    std::string code = text_of(body, "code");
    if (!codes.contains(code)) return error_reply(400, "BAD_CODE", "兑换码无效");
    if (codes[code].value("used", false)) return error_reply(400, "USED_CODE", "兑换码已被使用");
    codes[code]["used"] = true;
    // The granted items are copied out, so the code's own entry keeps them and only its used flag
    // changes. A second attempt is refused by that flag.
    json got = {{"landings", codes[code].value("landings", json::array())},
                {"subs", codes[code].value("subs", json::array())}};
    for (const char* k : {"landings", "subs"})
      for (auto& item : got[k]) mine[k].push_back(item);
    return ok_reply(got);
  }
  return error_reply(404, "NOT_FOUND", "没有这个接口");
}

// The manifest text: as set, or made from the first file so that its size and sha256 match.
std::string manifest_text(json& update) {
  // A string is returned untouched, even when it is not JSON, so a broken manifest can be served.
  // The null of the default state selects the generated one.
  if (update.value("manifest", json()).is_string()) return update["manifest"].get<std::string>();
  json m = {{"版本", "2.0.89"}, {"说明", "测试版本"}, {"强制", false}, {"大小", 0}, {"文件", ""}, {"sha256", ""}};
  // With no files the size stays 0 and the name and hash stay empty. The default file holds "MZ"
  // and 1024 more characters, so its size comes out as 1026.
  if (update["files"].is_object() && !update["files"].empty()) {
    auto first = update["files"].begin();
    auto [size, sha] = file_digest(*first);
    m["文件"] = first.key();
    m["大小"] = size;
    m["sha256"] = sha;
  }
  return json_compact(m);
}

// Files are keyed by the full request path with its leading slash, such as "/files/Quillvane.exe".
// The manifest path is tested first, so a file entry of that name is not reached.
Answer update_host(json& state, const std::string& path) {
  json& update = object_at(state, "update");
  if (path == "/up/latest-v2.json") {
    Answer a;
    a.body = manifest_text(update);
    return a;
  }
  json& files = object_at(update, "files");
  if (!files.contains(path)) return error_reply(404, "NOT_FOUND", "没有这个文件");
  Answer a;
  a.content_type = "application/octet-stream";
  const json& f = files[path];
  // Only the length and prefix are passed on; the bytes are made while writing. A very large file
  // therefore costs no memory and no time under the state lock.
  if (f.contains("size")) {
    a.stream_bytes = f.value("size", uint64_t{0});
    a.stream_prefix = f.value("prefix", "");
  } else {
    a.body = fixed_bytes(f);
  }
  return a;
}

}  // namespace

Answer ok_reply(json data) {
  Answer a;
  a.body = json_compact(json{{"ok", true}, {"data", std::move(data)}});
  return a;
}

// The status and the envelope are independent: a failed login is 200 with ok false, while a bad
// redeem code is 400. Clients have to look at both.
Answer error_reply(int status, const std::string& code, const std::string& msg) {
  Answer a;
  a.status = status;
  a.body = json_compact(json{{"ok", false}, {"code", code}, {"msg", msg}});
  return a;
}

// Used at start and again on /reset, so it builds fresh values each time and no change from an
// earlier run carries over.
json default_state() {
  json users = {{"user@example.com",
                 {{"password", "pass1234"},
                  {"profile", {{"id", 1}, {"uid", "10001"}, {"email", "user@example.com"}, {"nickname", "测试用户"},
                               {"plan_expire", "2099-12-31"}}}}}};
  json files = {{"/files/Quillvane.exe", {{"text", "MZ" + std::string(1024, 'x')}}}};
  return {{"users", users},
          {"tokens", json::object()},
          {"mail_code", "123456"},
          {"mail_codes", json::object()},
          {"unauthorized", "envelope"},
          {"meta", {{"domains", {"example.com", "qq.com", "gmail.com"}}}},
          {"devices", json::array()},
          {"sync", json::object()},
          {"shop",
           {{"enabled", true},
            {"items", {plan(1, "个人月付", "personal", 1500, 30, "direct"), plan(2, "商务季付", "business", 8800, 90, "contact")}}}},
          {"orders", json::object()},
          {"next_order", 1},
          {"redeem_codes",
           {{"GIFT-0001",
             {{"used", false},
              {"subs", {{{"url", "http://127.0.0.1:9/sub/gift"}}}},
              {"landings", {{{"name", "礼品落地"}, {"server", "127.0.0.1"}, {"port", "1080"}, {"username", "u"},
                             {"password", "p"}, {"type", "socks5"}}}}}}}},
          {"resources", json::object()},
          {"update", {{"manifest", nullptr}, {"files", files}}}};
}

// Each server answers only under its own prefix, and the handlers see the path without it:
// "/api/v1/me" becomes "/me". The update host gets the path whole. The caller must hold the state
// lock, since handlers both read and write.
Answer route(json& state, const std::string& server, const HttpRequest& req) {
  // The optional separates a path outside the prefix (nullopt) from one equal to it, which gives
  // an empty string.
  auto strip = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!req.path.starts_with(prefix)) return std::nullopt;
    return req.path.substr(prefix.size());
  };
  if (server == "account")
    if (auto p = strip("/api/v1")) return account(state, req, *p);
  if (server == "resource") {
    if (req.path == "/res/qr.png") return png();
    if (auto p = strip("/res/api/v1")) return resource(state, req, *p);
  }
  if (server == "update") return update_host(state, req.path);
  return error_reply(404, "NOT_FOUND", "没有这个接口");
}

}  // namespace qv::testpeers
