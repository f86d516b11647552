/*
 * Serves the windows' pages and their bridge calls over loopback HTTP. start() registers the
 * routes, binds a port, makes the guard for it and lets a detached thread accept; guard_request
 * then sees a request before any route does. A GET ends in serve_asset, which puts the bridge
 * script and the invoke key into HTML, or in events, which gives its socket away. A POST to the
 * bridge has its body read by take_body under a shared budget and parsed by read_body before its
 * handler runs. Commands and page-load hooks are posted to the UI thread, and only invoke waits
 * there for a result.
 */
#include "host/page_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "host/bridge_js.h"
#include "host/call_body.h"
#include "host/connections.h"
#include "host/events.h"
#include "host/guard.h"
#include "host/ui_loop.h"
#include "host/window.h"
#include "shell/log.h"

namespace qv::host {
namespace {

constexpr const char* kTicketParam = "qv_ticket";
constexpr const char* kKeyHeader = "X-Qv-Key";
constexpr auto kRefusalWindow = std::chrono::seconds(10);

// Compares byte by byte without changing hay, so the offset found can be used to cut the original
// text, as inject_bridge does.
size_t find_ci(const std::string& hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (iequals_ascii(std::string_view(hay).substr(i, needle.size()), needle)) return i;
  }
  return std::string::npos;
}

// A path as it may go into a log line: printable, bounded.
std::string loggable(std::string_view s) {
  std::string out;
  // A line feed becomes '?', so a path cannot start a second log line: "/a" LF "b" is logged as
  // "/a?b". Bytes from 0x80 up pass unchanged, which keeps UTF-8 paths readable.
  for (unsigned char c : s.substr(0, 200)) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  return out;
}

// The target without its ticket parameter.
std::string strip_ticket(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::string(target);
  std::string path(target.substr(0, q));
  std::string kept;
  for (auto& part : split(std::string(target.substr(q + 1)), '&')) {
    // The "=" belongs to the comparison, so a parameter that merely starts with the same letters
    // is kept. "/p?qv_ticket=T&x=1" gives "/p?x=1", and "/p?qv_ticket=T" gives "/p" without a
    // dangling "?".
    if (part.rfind(std::string(kTicketParam) + "=", 0) == 0 || part == kTicketParam) continue;
    kept += (kept.empty() ? "" : "&") + part;
  }
  return kept.empty() ? path : path + "?" + kept;
}

// A text member of a request body; def when it is missing or not a text.
std::string text_of(const json& body, const char* key, const std::string& def = "") {
  // A member of the wrong type counts as missing: "window": 5 gives def instead of an exception
  // from get.
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : def;
}

// The refused requests' log lines, shared with the thread that writes a held-back line when due.
struct Refusals {
  // Guards both log and flush_planned; they must change together.
  std::mutex lock;
  RefusalLog log{kRefusalWindow};
  // True from the moment a thread is planned until it has flushed, so at most one thread sleeps
  // for these lines at a time.
  bool flush_planned = false;
};

// Writes the line at once when the log gives one. Otherwise the first refusal held back plans a
// detached thread that sleeps until the line is due, and later ones are only added to the log's
// state. The thread owns a share of r, so it does not depend on the server still being there.
// Lines are written outside the lock, so a slow log does not hold up other refused requests.
void note_refusal(const std::shared_ptr<Refusals>& r, std::string what) {
  std::optional<std::string> line;
  std::optional<RefusalLog::Clock::time_point> due;
  {
    std::lock_guard g(r->lock);
    line = r->log.refused(std::move(what), RefusalLog::Clock::now());
    if (!line && !r->flush_planned) {
      due = r->log.due();
      r->flush_planned = due.has_value();
    }
  }
  if (line) shell::append_app_log(*line);
  if (!due) return;
  shell::spawn_detached("refusal log", [r, when = *due] {
    std::this_thread::sleep_until(when);
    std::optional<std::string> held;
    {
      std::lock_guard g(r->lock);
      held = r->log.flush(RefusalLog::Clock::now());
      // Cleared under the same lock as the flush: a refusal noted before it is part of this line,
      // one noted after it plans a thread of its own.
      r->flush_planned = false;
    }
    if (held) shell::append_app_log(*held);
  });
}

json answer_ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json answer_err(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Leaves the status alone. A caller that wants 413 or 503 sets it itself; otherwise httplib sends
// 200, and the page learns of a failure from "ok": false.
void send_json(httplib::Response& res, const json& body) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(json_compact(body), "application/json");
}

json size_json(double w, double h) { return {{"width", w}, {"height", h}}; }
json point_json(double x, double y) { return {{"x", x}, {"y", y}}; }

}  // namespace

// Takes the ticket out, then replaces whatever run of slashes, backslashes, blanks and control
// bytes leads the rest by a single "/". "//host/a?qv_ticket=T" becomes "/host/a"; a target with
// nothing else in it becomes "/".
std::string ticket_redirect_location(std::string_view target) {
  std::string rest = strip_ticket(target);
  // "//host" or "/\host" (browsers read both as another server, and drop tabs and line feeds
  // inside an address) must stay a path here.
  size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\' || static_cast<unsigned char>(rest[i]) <= 0x20 ||
                             rest[i] == 0x7f))
    ++i;
  return "/" + rest.substr(i);
}

std::string bridge_script_tag(const std::string& key, const json& windows, const json& service) {
  std::string cfg = json_compact(json{{"key", key}, {"service", service}, {"windows", windows}});
  // The configuration sits inside a script element: "</" must not end it early.
  std::string safe;
  // In JSON a "<" can only stand inside a string, where "\/" is another spelling of "/". So "</b>"
  // goes out as "<\/b>" and the script still reads "</b>".
  for (size_t i = 0; i < cfg.size(); ++i) {
    if (cfg[i] == '<' && i + 1 < cfg.size() && cfg[i + 1] == '/') safe += "<\\";
    else safe += cfg[i];
  }
  return std::string("<script>") + kBridgeJs + "(" + safe + ");</script>";
}

// The tag goes before the page's first script, so the bridge has run by the time the page's own
// code does. Without a script it goes before the end of the head, then before the body, and at the
// very end when none is found. In "<head><script src=a>" it lands at offset 6.
std::string inject_bridge(const std::string& html, const std::string& tag) {
  size_t at = find_ci(html, "<script");
  if (at == std::string::npos) at = find_ci(html, "</head");
  if (at == std::string::npos) at = find_ci(html, "<body");
  if (at == std::string::npos) at = html.size();
  return html.substr(0, at) + tag + html.substr(at);
}

// The routes and the tasks posted to the UI thread hold a bare pointer to this object, so it must
// outlive them. config, hooks, port, guard and test_hooks are set in start() before the accepting
// thread exists and are only read afterwards, which is why they have no lock.
struct PageServer::Impl {
  HostHttpServer server;
  std::shared_ptr<Refusals> refusals = std::make_shared<Refusals>();
  AppConfig config;
  ServerHooks hooks;
  std::unique_ptr<AccessGuard> guard;
  uint16_t port = 0;
  bool test_hooks = false;
  CallBodyBudget budget{kCallBodyBudget};
  // By window label: pages loaded and not yet gone, and loads in all (a host without the windows'
  // own handles asks).
  std::mutex pages_lock;
  // An entry appears with a label's first "Finished" or "closed" report and stays when its last
  // page has gone.
  std::map<std::string, PageCount> pages;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  // Labels and states are read one after the other; a window that goes away in between is simply
  // left out.
  json windows_json() const {
    json w = json::object();
    for (auto& label : window_labels()) {
      if (auto st = window_state(label)) w[label] = st->spec.url;
    }
    return w;
  }

  // True means the answer is set and no route may run. The guard's verdict comes first, so the
  // method and the size are judged only for a request that it let in.
  bool guard_request(const httplib::Request& req, httplib::Response& res) {
    bool call = req.method == "POST" && req.path.rfind("/__qv/", 0) == 0;
    // GuardRequest holds views only, so these texts must live until check() has returned.
    std::string host = req.get_header_value("Host"), origin = req.get_header_value("Origin"),
                cookie = req.get_header_value("Cookie"), key = req.get_header_value(kKeyHeader),
                ticket = req.get_param_value(kTicketParam);
    GuardRequest g{req.method, req.path, req.remote_addr, host, origin, cookie, key, ticket, call};
    Verdict v = guard->check(g);
    if (v.access == Access::redeem) {
      // check() does not use the ticket up. Two requests with the same ticket may both be told to
      // redeem; redeem() gives a session to one, and the other gets "" and is refused below.
      std::string session = guard->redeem(ticket);
      if (!session.empty()) {
        // The browser follows a 303 with a GET that carries the new cookie, and the spent ticket
        // disappears from the address.
        res.status = 303;
        res.set_header("Location", ticket_redirect_location(req.target));
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                 guard->cookie_name(), session));
        res.set_header("Cache-Control", "no-store");
        return true;
      }
      v = {Access::refuse, "启动票据已用过"};
    }
    // Even with a valid session, HEAD, OPTIONS and the like end in the 403 below.
    if (req.method != "GET" && req.method != "POST" && v.access == Access::allow)
      v = {Access::refuse, "方法不被允许"};
    if (v.access == Access::allow) {
      // Refused here, before httplib reads a body it could not hold.
      if (req.get_header_value<uint64_t>("Content-Length") > kMaxCallBody) {
        HostHttpServer::close_after_answer(res);
        res.status = 413;
        send_json(res, answer_err(too_large_text()));
        return true;
      }
      return false;
    }
    // req.path is without the query, so a ticket in the address does not reach the log.
    note_refusal(refusals, fmt::format("{} {}：{}", loggable(req.method), loggable(req.path), v.reason));
    // Its body, if any, is never read: the connection cannot carry another request.
    HostHttpServer::close_after_answer(res);
    res.status = 403;
    res.set_content("拒绝访问", "text/plain; charset=utf-8");
    return true;
  }

  // The shift turns bytes into MiB: 4194304 >> 20 is 4.
  static std::string too_large_text() {
    return fmt::format("调用内容过大：超过 {} MiB", kMaxCallBody >> 20);
  }

  // A call's whole body, within the size limit, the shared budget and the body's deadline, whether
  // it comes with a length or chunked; false (with the answer set) when it cannot be had.
  bool take_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                 CallBodyHold& hold, std::string& body) {
    // Fixed once at the start, so waiting for the budget and reading the body share one deadline
    // rather than each piece getting a new one.
    auto until = CallBodyBudget::Clock::now() + HostHttpServer::body_time_left();
    // A call is JSON; httplib would take a form's parts apart for handlers of another kind.
    if (req.is_multipart_form_data()) {
      HostHttpServer::close_after_answer(res);
      send_json(res, answer_err("调用格式不对"));
      return false;
    }
    bool too_large = false;
    // A length announced is held before any of it is read; a chunked body as it grows.
    auto announced = static_cast<size_t>(req.get_header_value<uint64_t>("Content-Length"));
    // The budget is asked before reserve, so no memory is set aside for a body that has not got
    // its share. A chunked body starts with 0.
    bool held = hold.hold(announced, until);
    if (held) body.reserve(announced);
    // Without a hold the reader is never called: read stays false and the answer below is the 503.
    bool read = held && reader([&](const char* data, size_t n) {
      // Written as a subtraction because body.size() never passes the limit, so it cannot wrap as
      // a sum could. With a limit of 100 and 90 bytes held, a piece of 11 stops the reading and
      // one of 10 still fits.
      if (n > kMaxCallBody - body.size()) {
        too_large = true;
        return false;
      }
      // Asks for the new total, not for the piece: 60 bytes held and 20 arriving ask for 80.
      if (!hold.hold(body.size() + n, until)) {
        held = false;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (read) return true;
    // What is left of the body stays unread: the connection cannot carry another request.
    HostHttpServer::close_after_answer(res);
    // The two flags tell why reading stopped. With neither set, the transfer itself failed, and
    // the time left decides between too late (408) and broken off (400).
    if (too_large) {
      res.status = 413;
      send_json(res, answer_err(too_large_text()));
    } else if (!held) {
      res.status = 503;
      send_json(res, answer_err(fmt::format("同时送来的调用内容超过 {} MiB，请稍后再试", kCallBodyBudget >> 20)));
    } else {
      bool late = HostHttpServer::body_time_left().count() == 0;
      res.status = late ? 408 : 400;
      send_json(res, answer_err(late ? "调用内容没有按时送完" : "调用内容不完整"));
    }
    return false;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    const AssetEntry* e = resolve_asset(config.assets, req.path);
    if (!e) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    // The same address may answer with or without Brotli, so a cache must tell the two apart; set
    // before the branch, it covers both.
    res.set_header("Vary", "Accept-Encoding");
    // Files other than pages go out as the Brotli stream they are stored as, when the browser takes
    // it: nothing to decompress here, a tenth of the bytes to send. Pages get the bridge put in.
    std::string head = asset_head(config.assets, *e, 8);
    // A Range request takes the decompressed way, so its offsets count bytes of the file and not
    // of the Brotli stream.
    if (std::string mime = asset_mime(e->key, head);
        mime != "text/html" && !req.has_header("Range") && HostHttpServer::accepts_coding(req, "br")) {
      res.set_header("Content-Encoding", "br");
      std::string_view stream = asset_stream(config.assets, *e);
      res.set_content(stream.data(), stream.size(), mime);
      return;
    }
    auto bytes = asset_bytes(config.assets, *e);
    if (!bytes) {
      res.status = 500;
      res.set_content(bytes.error(), "text/plain; charset=utf-8");
      return;
    }
    std::string mime = asset_mime(e->key, *bytes);
    if (mime == "text/html") {
      // A window's navigation starts a page load; a page's own fetch of an HTML file does not.
      std::string dest = req.get_header_value("Sec-Fetch-Dest");
      std::string url = origin() + req.target;
      // A browser that does not send Sec-Fetch-Dest counts as navigating; "iframe" or "empty" does
      // not.
      if (hooks.page_load && (dest.empty() || dest == "document"))
        post_to_ui([this, url] { hooks.page_load("Started", url); });
      // Unlike page_load, this hook runs on the request's own thread, so it must bear being called
      // from several threads at once.
      json service = hooks.page_settings ? hooks.page_settings() : json::object();
      // Built anew for each request, so the page gets the windows' addresses as they are now.
      res.set_content(inject_bridge(*bytes, bridge_script_tag(guard->invoke_key(), windows_json(), service)), mime);
    } else {
      res.set_content(std::move(*bytes), mime);
    }
  }

  // A call's body as an object; false (with the page's answer sent) when it is not one. The text is
  // let go once read.
  static bool read_body(std::string& text, httplib::Response& res, json& body) {
    auto parsed = parse_call_body(text);
    release_text(text);
    if (!parsed) return send_json(res, answer_err(parsed.error())), false;
    if (!parsed->is_object()) return send_json(res, answer_err("调用格式不对")), false;
    body = std::move(*parsed);
    return true;
  }

  // Runs one command for a page. The call goes to the UI thread while this request's thread blocks
  // on the future. A hook that answers true takes on the duty to call resolve, at once or later;
  // there is no time limit here, and until then the call keeps its worker and its share of the
  // budget.
  void invoke(const httplib::Request& req, std::string& text, httplib::Response& res) {
    json body;
    if (!read_body(text, res, body)) return;
    if (text_of(body, "cmd").empty()) return send_json(res, answer_err("调用格式不对"));
    HostCall call;
    call.name = text_of(body, "cmd");
    if (auto args = body.find("args"); args != body.end()) call.args = std::move(*args);
    else call.args = json::object();
    call.window = text_of(body, "window", "main");
    auto& granted = config.permissions.windows;
    if (std::find(granted.begin(), granted.end(), call.window) == granted.end())
      return send_json(res, answer_err("窗口 " + call.window + " 无权调用命令"));
    // Shared, because resolve is copied and may outlive this function, and a promise itself cannot
    // be copied.
    auto done = std::make_shared<std::promise<expected<json, std::string>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = done->get_future();
    call.resolve = [done, answered](const expected<json, std::string>& out) {
      // Only the first answer counts; a second set_value would throw. This also covers a hook that
      // resolves and then throws or answers false.
      if (!answered->exchange(true)) done->set_value(out);
    };
    post_to_ui([this, call = std::move(call)]() mutable {
      // Taken before the call is moved into the hook, since both are still needed after it.
      auto resolve = call.resolve;
      std::string name = call.name;
      bool handled = false;
      try {
        handled = hooks.invoke && hooks.invoke(std::move(call));
      } catch (const std::exception& e) {
        resolve(unexpected(std::string("内部错误：") + e.what()));
        return;
      }
      if (!handled) resolve(unexpected(fmt::format("Command {} not found", name)));
    });
    // If each copy of resolve is dropped without an answer, get() throws and the wrapper in
    // routes() answers 500.
    auto out = future.get();
    send_json(res, out ? answer_ok(*out) : answer_err(out.error()));
  }

  // An unknown window or question gives JSON null. Positions and sizes are multiplied by the
  // window's scale: x = 100 at scale 1.5 is reported as 150. Inner and outer values are the same
  // here.
  json window_query(const std::string& label, const std::string& q) {
    auto st = window_state(label);
    if (!st) return nullptr;
    double s = st->scale;
    if (q == "is_visible") return st->visible;
    if (q == "is_minimized") return st->minimized;
    if (q == "is_maximized") return st->maximized;
    if (q == "is_focused") return st->focused;
    if (q == "inner_position" || q == "outer_position") return point_json(st->x * s, st->y * s);
    if (q == "inner_size" || q == "outer_size") return size_json(st->width * s, st->height * s);
    if (q == "scale_factor") return s;
    if (q == "title") return st->spec.title;
    return nullptr;
  }

  // A question is looked up first and answered with its value; anything else needs a grant as an
  // operation. The answer to an operation says that it was accepted, not what came of it.
  void window_op(const httplib::Request& req, std::string& text, httplib::Response& res) {
    json body;
    if (!read_body(text, res, body)) return;
    std::string label = text_of(body, "window"), op = text_of(body, "op");
    if (label.empty() || op.empty()) return send_json(res, answer_err("调用格式不对"));
    if (window_query_granted(config, op)) return send_json(res, answer_ok(window_query(label, op)));
    if (!window_op_granted(config, op)) return send_json(res, answer_err(fmt::format("窗口操作 {} 未获授权", op)));
    if (op == "close") request_close(label);
    else if (op == "hide") hide_window(label);
    else if (op == "show") show_window(label);
    else if (op == "minimize") minimize_window(label);
    else if (op == "set_focus") focus_window(label);
    else if (op == "toggle_maximize") toggle_maximize_window(label);
    // In a browser the user moves the window by its own frame; a desktop host moves it itself.
    else if (op == "start_dragging") start_window_drag(label);
    send_json(res, answer_ok(nullptr));
  }

  void emit(const httplib::Request& req, std::string& text, httplib::Response& res) {
    json body;
    if (!read_body(text, res, body)) return;
    if (text_of(body, "event").empty()) return send_json(res, answer_err("调用格式不对"));
    std::optional<std::string> target;
    if (auto t = text_of(body, "target"); !t.empty()) target = t;
    // A missing payload is passed on as JSON null, and an empty or missing target as no target.
    emit_event(text_of(body, "event"), body.contains("payload") ? body["payload"] : json(), target);
    send_json(res, answer_ok(nullptr));
  }

  void page_report(const httplib::Request& req, std::string& text, httplib::Response& res) {
    json body;
    if (!read_body(text, res, body)) return;
    std::string label = text_of(body, "window", "main"), what = text_of(body, "event"), url = text_of(body, "url");
    if (what == "Finished" || what == "closed") {
      {
        std::lock_guard g(pages_lock);
        PageCount& n = pages[label];
        // Held at zero, so a "closed" without its "Finished" cannot cancel the next load: from 0,
        // "closed" leaves 0 and "Finished" then gives 1. loads only grows; after a load, a close
        // and another load, open is 1 and loads is 2.
        n.open = std::max(0, n.open + (what == "Finished" ? 1 : -1));
        if (what == "Finished") ++n.loads;
      }
      // Posted after the lock is released, so nothing else runs while the counts are locked.
      if (what == "Finished" && hooks.page_load) post_to_ui([this, url] { hooks.page_load("Finished", url); });
    } else if (what == "focus" || what == "blur") {
      report_focus(label, what == "focus");
    }
    send_json(res, answer_ok(nullptr));
  }

  void test_drop(const httplib::Request& req, std::string& text, httplib::Response& res) {
    json body;
    if (!read_body(text, res, body)) return;
    static const std::map<std::string, DragDropKind> kinds = {
        {"enter", DragDropKind::enter}, {"over", DragDropKind::over},
        {"drop", DragDropKind::drop}, {"leave", DragDropKind::leave}};
    auto kind = kinds.find(text_of(body, "type"));
    if (kind == kinds.end()) return send_json(res, answer_err("未知的拖放事件"));
    // Stays empty when "paths" is missing or no array; entries that are not texts are skipped.
    std::vector<std::string> paths;
    if (body.contains("paths") && body["paths"].is_array())
      for (auto& p : body["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    emit_drag_drop(text_of(body, "window", "main"), kind->second, paths);
    send_json(res, answer_ok(nullptr));
  }

  // The stream leaves the request workers: one thread serves every page's stream.
  void events(const httplib::Request& req, httplib::Response&) {
    std::string label = req.has_param("window") ? req.get_param_value("window") : "main";
    HostHttpServer::hand_off([label](os::SockHandle s) { adopt_event_stream(s, label); });
  }

  // Must run once, after test_hooks is set and before the server listens.
  void routes() {
    server.set_payload_max_length(kMaxCallBody);
    // A request httplib could not read whole leaves the connection in an unknown state.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (res.status == 400 || res.status == 413 || res.status == 414) HostHttpServer::close_after_answer(res);
      // The page's bridge expects JSON, so a 413 that httplib raises itself gets the same answer
      // as one from take_body.
      if (res.status == 413 && req.path.rfind("/__qv/", 0) == 0) {
        send_json(res, answer_err(too_large_text()));
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }));
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Handled ends the request here, before routing and before any body is read.
      return guard_request(req, res) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    });
    // A request that a handler cannot take is answered, not treated as a fault of the program.
    auto guarded = [](const httplib::Request& req, httplib::Response& res, const std::function<void()>& fn) {
      // Keeps an exception from a handler inside its request: the details go to the run log, the
      // client gets a fixed text.
      try {
        fn();
      } catch (const std::exception& e) {
        shell::append_app_log(fmt::format("[host] 请求处理失败 {}：{}", loggable(req.path), e.what()));
        res.status = 500;
        res.set_content("内部错误", "text/plain; charset=utf-8");
      }
    };
    // The wrappers are copied into each route, because the routes outlive this function's locals.
    auto bind = [this, guarded](void (Impl::*fn)(const httplib::Request&, httplib::Response&)) {
      return [this, fn, guarded](const httplib::Request& req, httplib::Response& res) {
        guarded(req, res, [&] { (this->*fn)(req, res); });
      };
    };
    // A call holds its share of the bodies' budget until it is answered.
    auto call = [this, guarded](void (Impl::*fn)(const httplib::Request&, std::string&, httplib::Response&)) {
      return [this, fn, guarded](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
        guarded(req, res, [&] {
          // Declared before text, so the text is freed before its share of the budget goes back.
          CallBodyHold hold(budget);
          std::string text;
          if (take_body(req, res, reader, hold, text)) (this->*fn)(req, text, res);
        });
      };
    };
    server.Post("/__qv/invoke", call(&Impl::invoke));
    server.Post("/__qv/window", call(&Impl::window_op));
    server.Post("/__qv/emit", call(&Impl::emit));
    server.Post("/__qv/page", call(&Impl::page_report));
    if (test_hooks) server.Post("/__qv/test/drop", call(&Impl::test_drop));
    server.Get("/__qv/events", bind(&Impl::events));
    // httplib takes the first pattern that matches, so this must follow the real bridge routes and
    // precede the catch-all. An unknown bridge address gets 404 instead of being looked up as an
    // asset.
    server.Get("/__qv/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.Get(".*", bind(&Impl::serve_asset));
  }
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {}
PageServer::~PageServer() { stop(); }

// The order is fixed: the routes need the settings, the guard needs the port really bound, and the
// accepting thread needs both routes and guard before its first request.
expected<uint16_t, std::string> PageServer::start(const AppConfig& config, ServerHooks hooks,
                                                  uint16_t preferred_port) {
  impl_->config = config;
  impl_->hooks = std::move(hooks);
  const char* th = std::getenv("QVANE_HOST_TEST_HOOKS");
  impl_->test_hooks = th && std::string_view(th) == "1";
  impl_->routes();
  // A preferred port of 0 asks for any free one; a preferred port that cannot be bound falls back
  // to the same.
  int port = preferred_port != 0 ? impl_->server.bind_loopback(preferred_port) : -1;
  if (port < 0) port = impl_->server.bind_loopback(0);
  if (port <= 0) return unexpected(std::string("无法在 127.0.0.1 上监听"));
  impl_->port = static_cast<uint16_t>(port);
  impl_->guard = std::make_unique<AccessGuard>(impl_->port);
  Impl* impl = impl_.get();
  if (!shell::spawn_detached("page server", [impl] { impl->server.listen_after_bind(); }))
    return unexpected(std::string("无法创建页面服务线程"));
  // Until the accepting loop runs, stop() could not end it.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Answered even when the loop has not been seen running: the wait ends after 500 turns of 2 ms,
  // about a second.
  return impl_->port;
}

uint16_t PageServer::port() const { return impl_->port; }

// Only after start(), which makes the guard. Each call issues a new ticket. page comes without a
// leading slash: "a.html" gets "?qv_ticket=T" added, "a.html?x=1" gets "&qv_ticket=T".
std::string PageServer::launch_url(const std::string& page) {
  std::string ticket = impl_->guard->issue_ticket();
  return fmt::format("{}/{}{}{}={}", impl_->origin(), page, page.find('?') == std::string::npos ? "?" : "&",
                     kTicketParam, ticket);
}

// A copy taken under the lock. An unknown label gives default counts and, unlike page_report,
// makes no entry.
PageCount PageServer::pages(const std::string& label) const {
  std::lock_guard g(impl_->pages_lock);
  auto it = impl_->pages.find(label);
  return it == impl_->pages.end() ? PageCount{} : it->second;
}

const std::string& PageServer::invoke_key() const { return impl_->guard->invoke_key(); }

// The destructor calls this again after an explicit stop, so shutting down must bear being
// repeated.
void PageServer::stop() {
  if (impl_) impl_->server.shut_down();
}

}  // namespace qv::host
