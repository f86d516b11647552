// The page server under abuse from other local programs: slow and idle connections, event streams,
// oversized and overgrown call bodies, floods of refused requests. Runs in a private network
// namespace; every wait is bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "common/test_env.h"
#include "host/events.h"
#include "host/page_world.h"
#include "shell/log.h"

namespace qv::host {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PageWorld;
using test::SlowCrowd;
using test::growth_during;

constexpr const char* kCall = R"({"cmd":"settings_get","args":{}})";

// Whether the server ends the stream within a while (after whatever it sent first).
bool ends_soon(os::Socket& s) {
  s.set_timeouts(2s, 2s);
  char buf[4096];
  for (;;) {
    long n = s.read_some(buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// A page request and a call, each answered on a fresh connection within a second.
void expect_pages_and_calls_answered(const PageWorld& w) {
  for (int round = 0; round < 3; ++round) {
    auto c = w.client(1s);
    auto t0 = Clock::now();
    auto page = w.page(c);
    ASSERT_TRUE(page) << "page request: " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("__QV__"), std::string::npos);
    auto call = w.call(c, kCall);
    ASSERT_TRUE(call) << "call: " << httplib::to_string(call.error());
    EXPECT_EQ(json::parse(call->body)["ok"], true) << call->body;
    EXPECT_LT(Clock::now() - t0, 1s);
  }
}

TEST(PageServerAbuse, SlowHeadsCannotStarvePagesOrCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> peers;
  } cases[] = {
      {"one peer", {"127.0.0.1"}},
      {"many peers", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestEnv env;
    PageWorld w;
    ASSERT_FALSE(w.cookie.empty());
    SlowCrowd crowd(w.port, 200, c.peers);
    std::this_thread::sleep_for(500ms);
    expect_pages_and_calls_answered(w);
  }
}

TEST(PageServerAbuse, EventStreamsHoldNoRequestWorker) {
  test::TestEnv env;
  PageWorld w;
  std::vector<os::Socket> streams;
  std::string head = "GET /__qv/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                     "\r\nCookie: " + w.cookie + "\r\n\r\n";
  char buf[4096];
  long n = 0;
  // Each stream's answer head arrives; beyond the limit the oldest ones are closed. The server ranks
  // streams by when it took them on, so each is opened once the one before has its head: only then
  // are the oldest the ones opened first.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    auto s = os::Socket::connect("127.0.0.1", w.port, 1s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_all(head));
    s->set_timeouts(2s, 2s);
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && (n = s->read_some(buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u) << got;
    streams.push_back(std::move(*s));
  }
  expect_pages_and_calls_answered(w);

  auto until = Clock::now() + 3s;
  while (event_stream_count() > 32 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(event_stream_count(), 32u);
  EXPECT_TRUE(ends_soon(streams.front())) << "the oldest stream stays open";

  emit_event("upd:progress", json{{"got", 1}}, std::string("main"));
  std::string frame;
  until = Clock::now() + 3s;
  while (frame.find("\n\n") == std::string::npos && Clock::now() < until) {
    n = streams.back().read_some(buf, sizeof buf);
    if (n <= 0) break;
    frame.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(frame.find(R"(data: {"event":"upd:progress","payload":{"got":1}})"), std::string::npos) << frame;
}

TEST(PageServerAbuse, TheWholeHeadHasOneDeadline) {
  test::TestEnv env;
  PageWorld w;
  auto s = os::Socket::connect("127.0.0.1", w.port, 1s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_all("GET /index.html HTTP/1.1\r\nX-Slow: "));
  auto t0 = Clock::now();
  // A byte every 300 ms never lets a read wait out its own limit; only the deadline ends it.
  while (!s->has_input() && Clock::now() - t0 < 15s) {
    s->write_all("a");
    std::this_thread::sleep_for(300ms);
  }
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s);
  char buf[256];
  long n = s->read_some(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).rfind("HTTP/1.1 408 Request Timeout\r\n", 0),
            0u);
}

TEST(PageServerAbuse, ConnectionCapsCloseTheOldestIdleFirst) {
  test::TestEnv env;
  PageWorld w;
  std::this_thread::sleep_for(200ms);  // the session's own connection is gone
  auto open = [&](const std::string& peer) {
    auto s = os::Socket::connect("127.0.0.1", w.port, 1s, peer);
    EXPECT_TRUE(s) << peer;
    return s ? std::move(*s) : os::Socket();
  };
  auto closed_soon = [](os::Socket& s) {
    auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
      if (s.peer_closed()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // 64 from one peer fill its share; the 65th closes the first of them, not the second.
  std::vector<os::Socket> a;
  for (int i = 0; i < 64; ++i) a.push_back(open("127.0.0.1"));
  std::this_thread::sleep_for(200ms);
  a.push_back(open("127.0.0.1"));
  EXPECT_TRUE(closed_soon(a[0]));
  EXPECT_FALSE(a[1].peer_closed());
  // Four peers with 64 each fill the total; a fifth peer's first one closes the oldest of all.
  std::vector<os::Socket> more;
  for (const char* peer : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 64; ++i) more.push_back(open(peer));
  std::this_thread::sleep_for(200ms);
  auto fifth = open("127.0.0.5");
  EXPECT_TRUE(closed_soon(a[1]));
  EXPECT_FALSE(a[2].peer_closed());
  EXPECT_FALSE(more[0].peer_closed());
  EXPECT_FALSE(fifth.peer_closed());
}

TEST(PageServerAbuse, ListenBacklogIsRaisedAndThePortNotShared) {
  test::TestEnv env;
  PageWorld w;
  // The kernel reports a listener's backlog as its send queue.
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string(w.port) + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(LISTEN\s+\d+\s+(\d+))"))) << out;
  EXPECT_EQ(m[1], "512");

  // A second program asking for the same port gets another one.
  PageServer second;
  auto port = second.start(build_app_context(compiled_assets()), {}, w.port);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, w.port);
  second.stop();
}

TEST(PageServerAbuse, CallBodiesAreBoundedInSizeAndMemory) {
  test::TestEnv env;
  PageWorld w;
  auto c = w.client(10s);
  auto error_of = [&](const std::string& body) {
    auto r = w.call(c, body);
    if (!r) return "no answer: " + httplib::to_string(r.error());
    json j = json::parse(r->body, nullptr, false);
    return j.is_object() && j["ok"] == false ? j["error"].get<std::string>()
                                             : "answered " + r->body.substr(0, 100);
  };
  const std::string complex = "调用内容过于复杂：嵌套超过 128 层或值超过 500000 个";
  auto body = [](size_t reserve, std::string_view head, std::string_view piece, size_t times,
                 std::string_view tail) {
    std::string b;
    b.reserve(reserve);
    b += head;
    for (size_t i = 0; i < times; ++i) b += piece;
    b += tail;
    return b;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" = answered
  } cases[] = {
      // Millions of small trees.
      {"15 MiB of empty objects",
       body(16u << 20, R"({"cmd":"settings_get","args":[)", "{},", 5u << 20, "{}]}"), complex},
      {"nested 100000 deep",
       body(300000, R"({"cmd":"settings_get","args":)", "[", 100000, std::string(100000, ']') + "}"),
       complex},
      // The largest text a page sends still goes through.
      {"a 15 MiB text", body(16u << 20, R"({"cmd":"settings_get","args":{"x":")", "a", 15u << 20, "\"}}"),
       ""},
  };
  for (auto& c : cases) {
    std::string got;
    size_t grew = growth_during([&] { got = error_of(c.body); });
    EXPECT_EQ(c.error.empty() ? got.substr(0, 8) : got, c.error.empty() ? "answered" : c.error) << c.name;
    // The request's own copy in this process included.
    EXPECT_LT(grew, 200u << 20) << c.name;
    c.body = std::string();
  }

  std::string too_big = "{\"cmd\":\"settings_get\",\"args\":{\"x\":\"" + std::string(17u << 20, 'a') + "\"}}";
  EXPECT_EQ(error_of(too_big), "调用内容过大：超过 16 MiB");

  // A length announced beyond the limit is answered at once, the body never waited for.
  auto s = os::Socket::connect("127.0.0.1", w.port, 1s);
  ASSERT_TRUE(s);
  s->set_timeouts(3s, 3s);
  ASSERT_TRUE(s->write_all("POST /__qv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                           "\r\nCookie: " + w.cookie + "\r\nX-Qv-Key: " + w.server.invoke_key() +
                           "\r\nContent-Length: 1000000000\r\n\r\n"));
  char buf[2048];
  long n = s->read_some(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 413", 0), 0u);
}

const std::string kJson = "Content-Type: application/json\r\n";

// A call sent on a connection of its own (framing: its type and length headers), its body given by send (which may stop on a failed write);
// the answer as the server wrote it, "" when none came before the limit.
std::string raw_call(const PageWorld& w, const std::string& framing, const std::function<void(os::Socket&)>& send,
                     std::chrono::seconds limit = 10s) {
  auto s = os::Socket::connect("127.0.0.1", w.port, 1s);
  if (!s) return "";
  s->set_timeouts(limit, limit);
  std::string head = "POST /__qv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\nCookie: " +
                     w.cookie + "\r\nX-Qv-Key: " + w.server.invoke_key() + "\r\n" + framing + "\r\n";
  if (!s->write_all(head)) return "";
  std::thread writer([&] { send(*s); });
  std::string got;
  char buf[4096];
  for (long n; (n = s->read_some(buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
    // The answer is whole once its Content-Length of body has come.
    auto end = got.find("\r\n\r\n");
    auto len = got.find("Content-Length: ");
    if (end != std::string::npos && len != std::string::npos &&
        got.size() >= end + 4 + std::stoul(got.substr(len + 16)))
      break;
  }
  s->shutdown_both();
  writer.join();
  return got;
}

// Pieces of a chunked body up to the bytes given: the text of a call, then padding inside its string.
void send_chunked(os::Socket& s, size_t bytes, bool finish) {
  static const std::string pad(64 * 1024, 'a');
  std::string start = R"({"cmd":"settings_get","args":{"x":")";
  auto chunk = [&](std::string_view piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return s.write_all(size) && s.write_all(piece) && s.write_all("\r\n");
  };
  if (!chunk(start)) return;
  const std::string end = "\"}}";
  for (size_t sent = start.size(); sent + end.size() < bytes;) {
    size_t n = std::min(pad.size(), bytes - end.size() - sent);
    if (!chunk(std::string_view(pad).substr(0, n))) return;
    sent += n;
  }
  if (finish) chunk(end) && s.write_all("0\r\n\r\n");
}

TEST(PageServerAbuse, ChunkedCallBodiesHaveTheSameLimit) {
  test::TestEnv env;
  PageWorld w;
  struct Case {
    const char* what;
    size_t bytes;
    std::string status;
  } cases[] = {
      {"a chunked call within the limit", 1u << 20, "HTTP/1.1 200 "},
      {"one byte past the limit", (16u << 20) + 1, "HTTP/1.1 413 "},
      {"300 MB", 300'000'000, "HTTP/1.1 413 "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer;
    size_t grew = growth_during(
        [&] { answer = raw_call(w, kJson + "Transfer-Encoding: chunked\r\n", [&](os::Socket& s) { send_chunked(s, c.bytes, true); }); });
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    if (c.status.find("413") != std::string::npos) {
      EXPECT_NE(answer.find("调用内容过大：超过 16 MiB"), std::string::npos) << answer.substr(0, 300);
    }
    EXPECT_LT(grew, 100u << 20) << "held " << (grew >> 20) << " MiB";
  }
  // A form is no call, however its parts are framed.
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\nsettings_get\r\n--b--\r\n";
  std::string answer = raw_call(w, "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                       std::to_string(form.size()) + "\r\n",
                                [&](os::Socket& s) { s.write_all(form); });
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"({"error":"调用格式不对","ok":false})"), std::string::npos) << answer.substr(0, 300);
  expect_pages_and_calls_answered(w);
}

TEST(PageServerAbuse, CallBodiesInFlightShareOneBudget) {
  test::TestEnv env;
  PageWorld w;
  const std::string body = R"({"cmd":"settings_get","args":{"x":")" + std::string(15u << 20, 'a') + "\"}}";
  const std::string length = kJson + "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::vector<std::string> answers(48);
  size_t grew = growth_during([&] {
    std::vector<std::thread> calls;
    for (auto& a : answers)
      calls.emplace_back([&] { a = raw_call(w, length, [&](os::Socket& s) { s.write_all(body); }, 60s); });
    for (auto& t : calls) t.join();
  });
  size_t ok = 0;
  for (auto& a : answers) {
    bool answered = a.rfind("HTTP/1.1 200 ", 0) == 0 && a.find(R"({"ok":true,)") != std::string::npos;
    bool busy = a.rfind("HTTP/1.1 503 ", 0) == 0;
    EXPECT_TRUE(answered || busy) << a.substr(0, 200);
    if (busy) EXPECT_NE(a.find("同时送来的调用内容超过 64 MiB，请稍后再试"), std::string::npos) << a.substr(0, 300);
    ok += answered;
  }
  EXPECT_GT(ok, 0u);
  EXPECT_LT(grew, 300u << 20) << "held " << (grew >> 20) << " MiB";
  expect_pages_and_calls_answered(w);
}

TEST(PageServerAbuse, AWholeBodyHasOneDeadline) {
  test::TestEnv env;
  PageWorld w;
  auto t0 = Clock::now();
  // A byte every 300 ms never lets a read wait out its own limit; only the deadline ends it.
  std::string answer = raw_call(w, kJson + "Content-Length: 1000\r\n", [&](os::Socket& s) {
    for (int i = 0; i < 150 && !s.has_input() && s.write_all("{"); ++i) std::this_thread::sleep_for(300ms);
  }, 60s);
  auto took = Clock::now() - t0;
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 35s);
}

TEST(PageServerAbuse, RefusedRequestsCannotFlushTheRunLog) {
  test::TestEnv env;
  PageWorld w;
  shell::append_app_log("[test] 之前的一行");
  // Refused before any body is read, so every refusal closes its connection.
  auto started = Clock::now();
  for (int i = 0; i < 25000; ++i) {
    httplib::Client c("127.0.0.1", w.port);
    c.Get("/nope");
  }
  std::string log = env.read("app.log");
  EXPECT_NE(log.find("[test] 之前的一行"), std::string::npos);
  // One line now, one per 10 s after it, each with the count of refusals it stands for.
  std::regex refusal(
      R"(\[host\] 拒绝请求 GET /nope：没有有效的会话(?:（10 秒内共 (\d+) 次，此为最后一次）)?\n)");
  auto count = [&](const std::string& text, size_t* lines) {
    size_t sum = 0;
    *lines = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), refusal); it != std::sregex_iterator();
         ++it) {
      ++*lines;
      sum += (*it)[1].matched ? std::stoul((*it)[1]) : 1;
    }
    return sum;
  };
  // A loaded machine may take longer than one window for the requests: one more line per window.
  auto windows = [&] {
    return static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() / 10);
  };
  size_t lines = 0;
  EXPECT_LE(count(log, &lines), 25000u);
  EXPECT_LE(lines, 2u + windows()) << log.substr(0, 2000);
  auto until = Clock::now() + 12s;
  while (count(log, &lines) < 25000 && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    log = env.read("app.log");
  }
  EXPECT_EQ(count(log, &lines), 25000u) << log.substr(0, 2000);
  EXPECT_LE(lines, 2u + windows());
}

}  // namespace
}  // namespace qv::host
