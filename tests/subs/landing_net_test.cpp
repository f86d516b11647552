// The landing tests against real peers and scripted ones, each case in a private network namespace:
// the raw SOCKS5 exchange step by step (microsocks, and raw-socket peers for the steps microsocks
// cannot show), the HTTP-client path against tinyproxy, the TCP probe, the health check and the
// test of every node. Passwords hold the characters a URL would mangle, and appear nowhere.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "common/base64.h"
#include "common/test_env.h"
#include "landing_fixture.h"
#include "main/commands.h"
#include "os/socket.h"
#include "rig.h"
#include "subs/landing_checks.h"
#include "subs/landing_store.h"

namespace qv::subs {
namespace {
using namespace std::chrono_literals;
using test::landing_node;

// Holds the separators of a URL, a space and %25, which decoding would shorten to %. A peer that
// compares passwords refuses any altered form.
const std::string kPass = "p@ss:w/rd?#%25 x";
// tinyproxy takes only letters, digits and "._-" in its passwords.
const std::string kTinyPass = "pw-1.x";

// A SOCKS5 server played by a script, one connection at a time; what it read is kept for the test.
class ScriptedPeer {
 public:
  using Script = std::function<void(os::Socket&, std::string& seen)>;
  // Port 0 lets the system choose. The listener is bound before the thread starts, so port() is
  // valid and a client can connect as soon as the constructor returns.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = os::Listener::bind("127.0.0.1", 0).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_.accept();
        if (!s) return;
        // Bounds each read and write, so a client that falls silent cannot keep the thread, and
        // the destructor's join, waiting for ever.
        s->set_timeouts(5s, 5s);
        std::string seen;
        // The script runs without the lock; only its result is stored under it. The socket closes
        // at the end of the loop body, after that, so a client that has seen the close finds
        // seen() up to date.
        script_(*s, seen);
        std::lock_guard g(lock_);
        seen_ = seen;
        done_.notify_all();
      }
    });
  }
  ~ScriptedPeer() {
    // Shutting the listener down makes accept fail, which is the thread's way out. Joining first
    // would wait for ever.
    listener_.shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  // What the script read on the last connection it finished; waits a little for the first one.
  std::string seen() const {
    // Gives up after 2 s and answers "" if no connection has finished. After several connections
    // it answers the latest finished one, without waiting for one still running.
    std::unique_lock g(lock_);
    done_.wait_for(g, 2s, [this] { return seen_.has_value(); });
    return seen_.value_or("");
  }

 private:
  Script script_;
  os::Listener listener_;
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable done_;
  // Empty until a first connection ends, which keeps "nothing finished yet" apart from "finished
  // without reading anything".
  std::optional<std::string> seen_;
};

// Built from numbers because the protocol's messages contain zero bytes, at which a plain string
// literal would be cut off.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Pieces of a script: each reads what the client sends at that step (kept in seen) and answers.
bool take(os::Socket& s, std::string& seen, size_t n) {
  // All or nothing: when fewer than n bytes arrive, none of them is added to seen.
  std::string buf(n, '\0');
  if (!s.read_exact(buf.data(), n)) return false;
  seen += buf;
  return true;
}
// Three bytes are the version, a method count of 1 and that one method. A client offering two
// methods would leave a byte behind for the next step.
bool greet(os::Socket& s, std::string& seen, int method) { return take(s, seen, 3) && s.write_all(bytes({5, method})); }
// Reads version, name length, name, password length and password, then answers with the status.
// For "u" and "pw" that is 1 1 u 2 p w, six bytes. The lengths are unsigned so that 255 stays 255.
bool auth(os::Socket& s, std::string& seen, int status) {
  unsigned char len = 0;
  if (!take(s, seen, 1) || !s.read_exact(reinterpret_cast<char*>(&len), 1)) return false;
  seen += static_cast<char>(len);
  if (!take(s, seen, len) || !s.read_exact(reinterpret_cast<char*>(&len), 1)) return false;
  seen += static_cast<char>(len);
  return take(s, seen, len) && s.write_all(bytes({1, status}));
}
bool forward(os::Socket& s, std::string& seen, const std::string& reply) {
  unsigned char len = 0;
  if (!take(s, seen, 4) || !s.read_exact(reinterpret_cast<char*>(&len), 1)) return false;
  seen += static_cast<char>(len);
  return take(s, seen, len + 2u) && s.write_all(reply);
}
// Reads one byte at a time up to the blank line, so it never waits for bytes the client does not
// send. With an empty response it just collects the request.
void answer_http(os::Socket& s, std::string& seen, const std::string& response) {
  char c;
  while (!seen.ends_with("\r\n\r\n") && s.read_exact(&c, 1)) seen += c;
  s.write_all(response);
}
// A success reply with address type 1: four address bytes and two port bytes follow the header,
// which the client must skip before the HTTP answer begins.
const std::string kBound1 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

// The text itself, or the text as a prefix when want ends in "…".
bool matches(const std::string& text, const std::string& want) {
  // The ellipsis takes three bytes in UTF-8, so its length is measured instead of being written as
  // 1.
  if (want.ends_with("…")) return text.starts_with(want.substr(0, want.size() - std::string("…").size()));
  return text == want;
}

std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Both SOCKS5 servers leave from the address they listen on, so the exit in a message tells which
// of them carried the request. One wants a user name and password, the other takes anyone.
class LandingNet : public ::testing::Test {
 protected:
  void SetUp() override {
    line_.start(env_);
    if (IsSkipped()) return;
    auth_ = rig::start_microsocks("127.0.0.3", "127.0.0.3", "u", kPass).value();
    open_ = rig::start_microsocks("127.0.0.4", "127.0.0.4").value();
  }
  void seed(const LandingStore& s) { ASSERT_TRUE(write_landing_store(landing_store_path(), s)); }
  std::string log() const { return env_.read("app.log"); }

  // Declared before line_, which keeps a pointer to it: members are destroyed in reverse order, so
  // the environment outlives its user.
  qv::test::TestEnv env_;
  test::LineService line_;
  std::unique_ptr<rig::Peer> auth_, open_;
};

TEST_F(LandingNet, Socks5AgainstMicrosocks) {
  // 255 is the largest length the protocol's one-byte length fields can carry. The scripted cases
  // below go one further.
  std::string long_user(255, 'U'), long_pass(255, 'P');
  auto longest = rig::start_microsocks("127.0.0.5", "127.0.0.5", long_user, long_pass).value();
  struct Case {
    const char* what;
    std::string server;
    uint16_t port;
    std::string user, pass;
    std::string message;  // a prefix when it ends in "…"
    bool ok;
  } cases[] = {
      {"credentials accepted", "127.0.0.3", auth_->port(), "u", kPass, "出口 127.0.0.3 · …", true},
      {"no credentials needed", "127.0.0.4", open_->port(), "", "", "出口 127.0.0.4 · …", true},
      {"credentials of 255 bytes each", "127.0.0.5", longest->port(), long_user, long_pass, "出口 127.0.0.5 · …", true},
      {"wrong password", "127.0.0.3", auth_->port(), "u", "nope",
       "认证被拒绝（status=2）· 账号密码没变，多半是这条 IP 已停用或额度用尽", false},
      {"no user name for a server that wants one", "127.0.0.3", auth_->port(), "", "", "对端不接受这种认证方式", false},
      {"nothing listens", "127.0.0.3", rig::free_port("127.0.0.3"), "u", kPass, "TCP 连不上（dial tcp 127.0.0.3:…", false},
      {"a name that does not resolve", "no-such-host.invalid", 1080, "u", kPass, "域名解析失败", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChainTestResult r = socks5_chain_test(c.server, c.port, c.user, c.pass);
    EXPECT_TRUE(matches(r.message, c.message)) << r.message;
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      // The table can only give a prefix, as the time varies. With the measured time filled in,
      // the complete message is compared.
      EXPECT_EQ(r.message, "出口 " + c.server + " · " + std::to_string(r.ms) + "ms");
    }
    // Searching for an empty string always finds it at position 0, so cases without a password
    // have to be left out.
    if (!c.pass.empty()) {
      EXPECT_EQ(r.message.find(c.pass), std::string::npos);
    }
  }

  // A forward the server cannot make: nothing listens on port 80 of the named host.
  line_.use_host("127.0.0.10");
  // The SOCKS5 server itself is reached here; it is its own connection to the target that is
  // refused, which the protocol reports as reply code 5.
  EXPECT_EQ(socks5_chain_test("127.0.0.4", open_->port(), "", "").message, "对端拒绝转发（rep=5）");
}

TEST_F(LandingNet, Socks5StepsThatNeedAScriptedPeer) {
  const std::string user = "u", pass = "pw";
  const std::string auth_bytes = bytes({1, 1}) + user + bytes({2}) + pass;
  // The host travels as a name (type 3, length 9) although it is an IPv4 address, so it is for the
  // landing server to interpret. 0 and 0x50 are port 80.
  const std::string request = bytes({5, 1, 0, 3, 9}) + "127.0.0.9" + bytes({0, 0x50});
  const std::string get = "GET /line/?fields=query HTTP/1.1\r\nHost: 127.0.0.9\r\nConnection: close\r\n\r\n";
  // The inner lambda copies both strings, because it runs later on the peer's thread, when the
  // temporaries passed in are gone. The && chain stops at the first step that fails, and the
  // connection then closes.
  auto through = [&](const std::string& reply, const std::string& response) {
    return [=](os::Socket& s, std::string& seen) {
      if (greet(s, seen, 2) && auth(s, seen, 0) && forward(s, seen, reply)) answer_http(s, seen, response);
    };
  };
  // The cases on the bound address answer with bare text instead of HTTP. Skipping too little
  // would leave address bytes in the message, too much would eat digits: type 3 skips 4 + 2 bytes
  // after its length, type 4 skips 16 + 2.
  struct Case {
    const char* what;
    ScriptedPeer::Script script;
    std::string user, pass;
    std::string message;  // "{ms}" stands for the result's ms
    std::string seen;     // what the peer must have read; "" = not checked
  } cases[] = {
      {"closes after the greeting", [](os::Socket& s, std::string& seen) { take(s, seen, 3); }, user, pass,
       "握手无响应（链路丢包或该端口不是 SOCKS5）", bytes({5, 1, 2})},
      {"no user name offers only method 00", [](os::Socket& s, std::string& seen) { greet(s, seen, 0xFF); }, "", "",
       "对端不接受这种认证方式", bytes({5, 1, 0})},
      {"method 00 chosen although a user name was given: the sub-negotiation still follows",
       [&](os::Socket& s, std::string& seen) {
         // The peer picks method 00, yet still expects the credentials before the request. A
         // client that skipped them would send its request here, and the bytes seen would differ.
         if (greet(s, seen, 0) && auth(s, seen, 0) && forward(s, seen, kBound1)) answer_http(s, seen, ok_answer("1.2.3.4"));
       },
       user, pass, "出口 1.2.3.4 · {ms}ms", bytes({5, 1, 2}) + auth_bytes + request + get},
      {"no answer to the sub-negotiation", [](os::Socket& s, std::string& seen) { greet(s, seen, 2) && take(s, seen, 6); },
       user, pass, "认证无响应（链路丢包）", ""},
      {"a user name of 256 bytes is refused before it is sent",
       [](os::Socket& s, std::string& seen) {
         // Reads on until the client closes, so even one byte of the oversized user name would
         // show up in seen after the greeting.
         greet(s, seen, 2);
         char c;
         while (s.read_exact(&c, 1)) seen += c;
       },
       std::string(256, 'u'), pass, "用户名或密码超过 255 字节（SOCKS5 协议限制）", bytes({5, 1, 2})},
      {"a password of 256 bytes too", [](os::Socket& s, std::string& seen) { greet(s, seen, 2); }, user,
       std::string(256, 'p'), "用户名或密码超过 255 字节（SOCKS5 协议限制）", ""},
      {"no answer to the connect request",
       [](os::Socket& s, std::string& seen) { greet(s, seen, 2) && auth(s, seen, 0) && take(s, seen, 16); }, user, pass,
       "转发无响应（链路丢包）", ""},
      {"the connect request refused", through(bytes({5, 5, 0, 1}), ""), user, pass, "对端拒绝转发（rep=5）", ""},
      {"bound address of type 3 skips its length plus two",
       through(bytes({5, 0, 0, 3, 4}) + "abcd" + bytes({0, 80}), "5.6.7.8"), user, pass, "出口 5.6.7.8 · {ms}ms", ""},
      {"bound address of type 4 skips 18 bytes", through(bytes({5, 0, 0, 4}) + std::string(18, '\x01'), "5.6.7.9"), user,
       pass, "出口 5.6.7.9 · {ms}ms", ""},
      {"an unknown address type skips nothing", through(bytes({5, 0, 0, 9}), "5.6.7.10"), user, pass,
       "出口 5.6.7.10 · {ms}ms", ""},
      {"text around the address still makes four pieces", through(kBound1, ok_answer("ip: 1.2.3.4")), user, pass,
       "出口 ip: 1.2.3.4 · {ms}ms", ""},
      {"an IPv6 address", through(kBound1, ok_answer("2001:db8::1")), user, pass, "转发通了但没拿到出口 IP（{ms}ms）", ""},
      {"five pieces", through(kBound1, ok_answer("1.2.3.4.5")), user, pass, "转发通了但没拿到出口 IP（{ms}ms）", ""},
      {"an empty body", through(kBound1, ok_answer("")), user, pass, "转发通了但没拿到出口 IP（{ms}ms）", ""},
      {"a long text in four pieces is shown cut", through(kBound1, ok_answer("1.2.3." + std::string(60000, '4'))), user,
       pass, "出口 1.2.3." + std::string(57, '4') + "… · {ms}ms", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each case, so seen() cannot answer with bytes from an earlier one. Its
    // destructor joins the thread before the next case starts.
    ScriptedPeer peer(c.script);
    ChainTestResult r = socks5_chain_test("127.0.0.1", peer.port(), c.user, c.pass);
    std::string want = c.message;
    if (auto at = want.find("{ms}"); at != std::string::npos) want.replace(at, 4, std::to_string(r.ms));
    EXPECT_EQ(r.message, want);
    // Success is told by the start of the message alone: the failure "转发通了但没拿到出口 IP" also contains
    // 出口, but further on.
    EXPECT_EQ(r.ok, want.starts_with("出口"));
    if (!c.seen.empty()) {
      // seen() waits for the script to finish, since the client can be done before the peer has
      // stored what it read.
      EXPECT_EQ(peer.seen(), c.seen);
    }
  }
}

TEST_F(LandingNet, ATricklingOrEndlessAnswerCannotHoldTheTestForEver) {
  std::atomic<bool> stop{false};
  auto endless = [&](const std::string& piece, std::chrono::milliseconds pause) {
    // The piece and the pause are copied because the script outlives this call; stop is shared by
    // reference. The sending loop ends when a write fails after the client has closed, which lets
    // the peer's destructor join.
    return [&, piece, pause](os::Socket& s, std::string& seen) {
      // No sub-negotiation here: the tests below pass no user name, so the request follows the
      // greeting directly.
      if (!(greet(s, seen, 0) && forward(s, seen, kBound1))) return;
      char c;
      while (!seen.ends_with("\r\n\r\n") && s.read_exact(&c, 1)) seen += c;
      while (!stop && s.write_all(piece)) std::this_thread::sleep_for(pause);
    };
  };
  {
    // Without end and without pause: reading stops at 64 KiB, well before the deadline.
    ScriptedPeer flood(endless(std::string(4096, 'x'), 0ms));
    Socks5Limits limits;
    // Far longer than 64 KiB takes on loopback, so finishing under 15 s shows that the size ended
    // the reading and not the clock.
    limits.answer = 15s;
    ChainTestResult r = socks5_chain_test("127.0.0.1", flood.port(), "", "", limits);
    EXPECT_TRUE(r.message.starts_with("转发通了但没拿到出口 IP")) << r.message;
    EXPECT_LT(r.ms, 15000u);
  }
  {
    // One byte at a time, never silent for long: the whole answer has its own deadline.
    ScriptedPeer trickle(endless("1", 50ms));
    Socks5Limits limits;
    // A byte every 50 ms gives about eight before the deadline. No single read waits long enough
    // to time out, so only a limit on the whole answer can end this near 400 ms.
    limits.answer = 400ms;
    ChainTestResult r = socks5_chain_test("127.0.0.1", trickle.port(), "", "", limits);
    EXPECT_TRUE(r.message.starts_with("转发通了但没拿到出口 IP")) << r.message;
    // The lower bound shows that the test did not give up early, the upper one that it did not
    // wait for a read to time out.
    EXPECT_GE(r.ms, 400u);
    EXPECT_LT(r.ms, 8000u) << "ended by the per-read time-out, not the deadline";
  }
  stop = true;
}

TEST_F(LandingNet, LandingTestTakesTheHttpClientForHttpAndForPortsTheRawTestCannotUse) {
  auto tiny = rig::start_tinyproxy("127.0.0.6", "u", kTinyPass).value();
  std::string port = std::to_string(tiny->port());
  struct Case {
    const char* what;
    // The arguments as the command receives them. Blanks around the server and user name are
    // dropped, case does not matter in the protocol, and a missing protocol means socks5. Port
    // 70000 does not fit in 16 bits, so that case takes the HTTP client.
    json args;
    std::string answer;  // prefix when it ends in "…"
    bool error;
  } cases[] = {
      {"HTTP in capitals, with credentials", {{"server", " 127.0.0.6 "}, {"port", port}, {"username", " u "}, {"password", kTinyPass}, {"protocol", "HTTP"}},
       "出口 127.0.0.6 · …", false},
      {"a wrong password", {{"server", "127.0.0.6"}, {"port", port}, {"username", "u"}, {"password", "x"}, {"protocol", "http"}},
       "连不上（HTTP status 401…", true},
      {"without credentials", {{"server", "127.0.0.6"}, {"port", port}, {"protocol", "http"}}, "连不上（HTTP status 407…", true},
      {"a port the raw test cannot use goes through the client as socks5",
       {{"server", "127.0.0.3"}, {"port", "70000"}, {"username", "u"}, {"password", kPass}}, "代理参数无效：…", true},
      {"socks5 with a readable port is the raw test", {{"server", "127.0.0.3"}, {"port", std::to_string(auth_->port())}, {"username", "u"}, {"password", kPass}},
       "出口 127.0.0.3 · …", false},
      {"a raw test failure is the error", {{"server", "127.0.0.3"}, {"port", std::to_string(auth_->port())}, {"username", "u"}, {"password", "bad"}, {"protocol", "Socks5"}},
       "认证被拒绝（status=2）…", true},
      {"nothing listens", {{"server", "127.0.0.6"}, {"port", std::to_string(rig::free_port("127.0.0.6"))}, {"protocol", "http"}},
       "连不上（…", true},
      {"blank port", {{"server", "h"}, {"port", "  "}}, "地址和端口必填", true},
      {"blank server", {{"server", ""}, {"port", "80"}}, "地址和端口必填", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = app::find_command("landing_test")->body(app::Args(&c.args, ""));
    // Asserted before the text is taken, as the value and the error are read from different
    // places.
    ASSERT_EQ(!r, c.error) << (r ? r->dump() : r.error());
    std::string text = r ? r->get<std::string>() : r.error();
    EXPECT_TRUE(matches(text, c.answer)) << text;
    if (c.error && c.answer.starts_with("连不上")) {
      // The advice belongs to failures of the HTTP client only; the raw test's messages and the
      // missing-field message come without it. The middle of the text stays unchecked because the
      // client's wording varies.
      EXPECT_TRUE(text.ends_with("）。住宅代理握手慢，也可能是该 IP 当前不可用，稍后重试")) << text;
    }
    for (const std::string& secret : {kPass, kTinyPass}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // A password a URL would mangle reaches an HTTP proxy intact, as Basic credentials of its own.
  ScriptedPeer http_proxy([](os::Socket& s, std::string& seen) {
    // Called with an empty response to read the request headers only. The real answer is written
    // below, once the credentials are known.
    answer_http(s, seen, "");
    const std::string field = "Proxy-Authorization: Basic ";
    size_t at = seen.find(field), end = seen.find("\r\n", at);
    // Without the header the credentials are empty and the peer answers 407. Otherwise the decoded
    // text must equal the user name, a colon and the password byte for byte, including the
    // password's own colon.
    auto given = at == std::string::npos ? std::string() : base64_decode_strict(seen.substr(at + field.size(), end - at - field.size())).value_or("");
    s.write_all(given == "u:" + kPass ? ok_answer("7.7.7.7") : "HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n");
  });
  auto special = test_landing_proxy("127.0.0.1", std::to_string(http_proxy.port()), "u", kPass, "http");
  ASSERT_TRUE(special) << special.error();
  EXPECT_TRUE(special->starts_with("出口 7.7.7.7 · ")) << *special;
  // The full URL in the request line is how a client addresses an HTTP proxy; it did not ask for a
  // tunnel with CONNECT.
  EXPECT_TRUE(http_proxy.seen().starts_with("GET http://127.0.0.9/line/?fields=query HTTP/1.1\r\n")) << http_proxy.seen();

  // A line past its limit is not read on; a long one is shown cut.
  line_.service->answer("/line/", {200, "{peer}", "text/plain", {}, 256u << 20});
  // The new answer stays in force for the calls that follow, so each step below sets its own
  // before testing.
  auto endless = test_landing_proxy("127.0.0.6", port, "u", kTinyPass, "http");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "连不上（出口 IP 服务的回答超过 64 KiB，已停止接收）。住宅代理握手慢，也可能是该 IP 当前不可用，稍后重试");
  line_.service->answer("/line/", {200, "{peer}" + std::string(5000, 'z'), "text/plain"});
  auto long_line = test_landing_proxy("127.0.0.6", port, "u", kTinyPass, "http");
  ASSERT_TRUE(long_line) << long_line.error();
  // 9 characters of address, 54 of filler and the ellipsis make 64 again, as in the raw test.
  EXPECT_TRUE(long_line->starts_with("出口 127.0.0.6" + std::string(54, 'z') + "… · ")) << *long_line;

  // An empty body is still a connection.
  line_.service->answer("/line/", {200, "", "text/plain"});
  auto empty = test_landing_proxy("127.0.0.6", port, "u", kTinyPass, "http");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->starts_with("已连通 · ")) << *empty;
}

TEST_F(LandingNet, ProbeAndHealthOfStoredNodes) {
  auto tiny = rig::start_tinyproxy("127.0.0.6", "u", kTinyPass).value();
  uint16_t dead = rig::free_port("127.0.0.7");
  // landing_node takes a number, so a port that is not plain digits has to be put in afterwards.
  LandingItem bad_port = landing_node("plus", "P", "127.0.0.6", 0);
  bad_port.port = "+1";
  // The nodes differ in one respect each: an empty protocol, a wrong password, a protocol with
  // blanks and capitals, a closed port, an unreadable port and a name that cannot be resolved.
  seed(LandingStore{true, "h", {landing_node("h", "H", "127.0.0.6", tiny->port(), "u", kTinyPass, ""),
                                landing_node("wrong", "W", "127.0.0.6", tiny->port(), "u", "bad", "HTTP"),
                                landing_node("s", "S", "127.0.0.3", auth_->port(), "u", kPass, " SOCKS5 "),
                                landing_node("dead", "D", "127.0.0.7", dead), bad_port,
                                landing_node("nameless", "N", "no-such-host.invalid", 80)}});
  // Dereferences the result directly: both commands report a failed node, and even an unknown id,
  // inside their JSON answer and not as an error.
  auto run = [](const char* cmd, const std::string& id) {
    json args = {{"id", id}};
    return *app::find_command(cmd)->body(app::Args(&args, ""));
  };

  json probe = run("landing_probe", "h");
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["addr"], "127.0.0.6:" + std::to_string(tiny->port()));
  EXPECT_EQ(run("landing_probe", "dead")["ok"], false);
  EXPECT_EQ(run("landing_probe", "nameless")["ok"], false);
  // The address is joined from the stored text, so the odd port is shown as it was entered.
  EXPECT_EQ(run("landing_probe", "plus")["addr"], "127.0.0.6:+1");
  EXPECT_EQ(run("landing_probe", "x"), json({{"err", "找不到该落地"}, {"ms", 0}, {"ok", false}}));

  json healthy = run("landing_health", "h");  // protocol "": tried as an HTTP proxy
  EXPECT_EQ(healthy["ok"], 3);
  EXPECT_EQ(healthy["total"], 3);
  EXPECT_TRUE(healthy["avgMs"].is_number_unsigned());
  EXPECT_EQ(run("landing_health", "s")["ok"], 3) << "socks5 after trimming and lower-casing";
  // The proxy answers each time, but a 401 does not count as healthy. With no successful attempt
  // the average stays 0.
  EXPECT_EQ(run("landing_health", "wrong"), json({{"avgMs", 0}, {"ok", 0}, {"total", 3}}));
  // The address in the log carries no user name or password.
  std::string wrong_at = "（http://127.0.0.6:" + std::to_string(tiny->port()) + "）";
  EXPECT_NE(log().find("[健康] 第1次 HTTP 401 Unauthorized" + wrong_at), std::string::npos) << log();
  EXPECT_NE(log().find("[健康] 第3次 HTTP 401"), std::string::npos);
  EXPECT_EQ(run("landing_health", "dead")["ok"], 0);
  EXPECT_NE(log().find("[健康] 第2次失败："), std::string::npos);
  // A total of 0 and not 3: the proxy address is refused before the first attempt is made.
  EXPECT_EQ(run("landing_health", "plus"),
            json({{"avgMs", 0}, {"error", "proxy port is invalid"}, {"ok", 0}, {"total", 0}}));
  EXPECT_NE(log().find("[健康] 代理串解析失败 socks5://127.0.0.6:+1：proxy port is invalid"), std::string::npos) << log();
  EXPECT_EQ(run("landing_health", "x"), json({{"avgMs", 0}, {"error", "找不到该落地"}, {"ok", 0}, {"total", 0}}));
  for (const std::string& secret : {kPass, kTinyPass}) EXPECT_EQ(log().find(secret), std::string::npos) << secret;
}

TEST_F(LandingNet, TestAllTestsEveryNodeDirectlyWithSocks5WhileTheLandingIsOff) {
  // The leading blank alone makes the port invalid for this test. The node is then reported with 0
  // ms, and the others are still tested.
  LandingItem spaced = landing_node("sp", "Spaced", "127.0.0.4", open_->port());
  spaced.port = " " + spaced.port;
  // The server knows the user as "u", so the login succeeds only if the blanks are removed before
  // the name is sent.
  LandingItem trimmed_user = landing_node("a", "A", "127.0.0.3", auth_->port(), " u ", kPass);
  // With the landing off, even the current node is tested directly; no core is started in this
  // test.
  seed(LandingStore{false, "a", {trimmed_user, landing_node("t", "T", "127.0.0.4", open_->port(), "", "", "http"), spaced}});
  json all = landing_test_all();
  EXPECT_EQ(all["enabled"], false);
  EXPECT_EQ(all["current"], "a");
  ASSERT_EQ(all["items"].size(), 3u);
  const json& a = all["items"][0];
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["via"], "direct");
  EXPECT_EQ(a["msg"], "出口 127.0.0.3 · " + std::to_string(a["ms"].get<uint64_t>()) + "ms");
  EXPECT_EQ(a["name"], "A");
  EXPECT_EQ(a["server"], "127.0.0.3");
  EXPECT_EQ(a["id"], "a");
  const json& t = all["items"][1];
  EXPECT_EQ(t["ok"], true) << "a node stored as http is tested with SOCKS5 all the same: " << t;
  EXPECT_EQ(t["via"], "direct");
  EXPECT_EQ(all["items"][2], json({{"id", "sp"}, {"ms", 0}, {"msg", "端口无效"}, {"name", "Spaced"}, {"ok", false},
                                   {"server", "127.0.0.4"}, {"via", "direct"}}));
}

}  // namespace
}  // namespace qv::subs
