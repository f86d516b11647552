// Downloading subscriptions from loopback servers: what the server sees, the three body kinds, the
// headers, the failures with their texts, and the second try through the system proxy (tinyproxy,
// microsocks) when the direct route is dead.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/test_env.h"
#include "core/sysproxy.h"
#include "os/registry.h"
#include "rig.h"
#include "subs/download.h"
#include "subs/payload_fixture.h"
#include "subs/sub_server.h"

namespace qv::subs {
namespace {

using test_server::GatedServer;
using test_server::http_response;
using test_server::SubServer;

const std::string YAML =
    "mixed-port: 7890\n"
    "allow-lan: true\n"
    "proxies:\n"
    "  - {name: a, type: socks5, server: 127.0.0.9, port: 1080}\n"
    "  - {name: b, type: http, server: 127.0.0.9, port: 8080}\n"
    "  - {name: d, type: direct}\n"
    "proxy-groups:\n"
    "  - {name: g, type: select, proxies: [a, b]}\n"
    "rules:\n"
    "  - MATCH,g\n";
// What a download should keep of YAML: the port and LAN settings before the first "proxies:" are
// dropped. YAML has to stay defined above, because constants of one file are initialised in order
// of definition.
const std::string STRIPPED = YAML.substr(YAML.find("proxies:"));
const std::string LINKS =
    "vless://11111111-2222-3333-4444-555555555555@127.0.0.9:443?security=tls&sni=a.example#v1\n"
    "hy2://secret@127.0.0.9:8443?sni=b.example#h2\n";

// Has to return void, as the ASSERT macros leave by a plain return. A failure here ends only this
// helper, and the calling test runs on.
void set_system_proxy(const std::string& server) {
  ASSERT_TRUE(os::registry_set_dword(core::kInternetSettingsKey, "ProxyEnable", 1));
  ASSERT_TRUE(os::registry_set_string(core::kInternetSettingsKey, "ProxyServer", server));
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler holds its own copy of the body, because it answers requests long after SetUp has
    // returned.
    auto text = [](std::string body) {
      return [body](const httplib::Request&, httplib::Response& w) { w.set_content(body, "text/plain"); };
    };
    auto& h = srv_.http;
    h.Get("/sub", [](const httplib::Request&, httplib::Response& w) {
      w.set_header("Subscription-Userinfo", "upload=100; download=200; total=1000; expire=99");
      w.set_header("Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA");
      w.set_content(YAML, "text/yaml");
    });
    h.Get("/links", text(LINKS));
    h.Get("/links64", text(test_payload::base64(LINKS)));
    h.Get("/direct-only", text("proxies:\n  - {name: x, type: direct}\n  - {name: y, type: reject}\n"));
    // The text is neither a mapping with proxies nor a list of usable links: the ss link is of a
    // kind the import does not take.
    h.Get("/neither", text("hello\nss://not-supported@h:1#x\n"));
    h.Get("/bad-yaml", text("proxies: [a\n"));
    // One byte more than 10 MiB (10 * 1024 * 1024 = 10,485,760), the smallest body that must be
    // turned down for its size.
    h.Get("/big", text(std::string(10'485'761, 'x')));
    // Exactly at the limit, so it must be read in full. The body is one long YAML comment, so it
    // fails later with the text for unusable content, which shows that the size check let it pass.
    h.Get("/exactly-10mib", text(std::string(10'485'760, '#')));
    h.Get("/cut", [](const httplib::Request&, httplib::Response& w) {
      w.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("proxies:\n", 9);
        return false;  // the connection ends with 991 bytes missing
      });
    });
    // Counts down by one redirect per request: "/r/5" takes five to reach "/r/0" and its YAML,
    // "/r/6" needs a sixth.
    h.Get(R"(/r/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
      int n = std::stoi(r.matches[1]);
      if (n == 0) return w.set_content(YAML, "text/yaml");
      w.set_redirect("/r/" + std::to_string(n - 1));
    });
    // A redirect that leaves HTTP must end as a failed download and never as the content of a
    // local file.
    h.Get("/to-file", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("file:///etc/hostname"); });
    // A redirect of status 399 is no redirect: its own body is the answer.
    h.Get("/399", [](const httplib::Request&, httplib::Response& w) {
      w.status = 399;
      w.set_header("Location", "/direct-only");
      w.set_content(YAML, "text/yaml");
    });
    // The client port identifies the connection: two requests from the same port came over the
    // same one.
    h.Get("/port", [this](const httplib::Request& r, httplib::Response& w) {
      ports_.push_back(r.remote_port);
      w.set_content(YAML, "text/yaml");
    });
    srv_.start();
  }
  void TearDown() override { ::unsetenv("QVANE_SERVICE_FILE"); }
  std::string log() const { return env_.read("app.log"); }

  test::TestEnv env_;
  std::vector<int> ports_;  // client port of each /port request
  // Declared last and so destroyed first: the "/port" handler writes to ports_, which has to
  // outlive the server.
  SubServer srv_;
};

TEST_F(Fetch, ClashYamlWithTheServersHeaders) {
  auto f = fetch_subscription(srv_.url("/sub?token=abc"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->yaml, STRIPPED);
  // Three proxies are listed, but "d" is of type direct and does not count as a node.
  EXPECT_EQ(f->nodes, 2u);
  EXPECT_EQ(f->groups, 1u);
  EXPECT_EQ(f->flow, (std::pair<uint64_t, uint64_t>{300, 1000}));
  EXPECT_EQ(f->expire, 99);
  EXPECT_EQ(f->name, "机场");
  EXPECT_EQ(srv_.targets(), std::vector<std::string>{"/sub?token=abc&flag=clashmeta"});
  EXPECT_EQ(srv_.agents(), std::vector<std::string>{"clash-verge/v2.0.0"});
}

TEST_F(Fetch, ShareLinksPlainAndBase64) {
  // The first path brings its own flag and must arrive unchanged; the second gets one added.
  for (const char* path : {"/links?flag=x", "/links64"}) {
    SCOPED_TRACE(path);
    auto f = fetch_subscription(srv_.url(path));
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->nodes, 2u);
    // The links define no groups, so both of these are made during the conversion.
    EXPECT_EQ(f->groups, 2u);
    EXPECT_NE(f->yaml.find("name: v1"), std::string::npos) << f->yaml;
    EXPECT_EQ(f->name, std::nullopt);
    EXPECT_EQ(f->flow, std::nullopt);
  }
  EXPECT_EQ(srv_.targets(), (std::vector<std::string>{"/links?flag=x", "/links64?flag=clashmeta"}));
}

TEST_F(Fetch, EncipheredPayload) {
  test_payload::use_service_key(env_.root(), &test_payload::test_key());
  std::string body = "\n " + test_payload::payload(YAML) + "\n";
  srv_.http.Get("/enc", [body](const httplib::Request&, httplib::Response& w) {
    w.set_header("profile-name", "%E5%8A%A0%E5%AF%86");
    w.set_content(body, "text/plain");
  });
  auto f = fetch_subscription(srv_.url("/enc"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->yaml, STRIPPED);
  EXPECT_EQ(f->nodes, 2u);
  EXPECT_EQ(f->name, "加密");

  // The server still sends the same good body, so the error can only come from the missing key on
  // this side.
  test_payload::use_service_key(env_.root(), nullptr);
  EXPECT_EQ(fetch_subscription(srv_.url("/enc")).error(), "初始化解密器失败：未配置订阅密钥（服务配置的 payload_key）");
}

TEST_F(Fetch, FailuresAndTheirTexts) {
  struct Case {
    std::string path;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  // "/direct-only" is valid YAML, but its direct and reject entries are no nodes, so it gets a
  // text of its own. The 404 text names the address as requested, with the added flag.
  const std::vector<Case> cases = {
      {"/missing", "下载失败：" + srv_.url("/missing?flag=clashmeta") + ": status code 404"},
      {"/direct-only", "这个订阅里没有可用节点"},
      {"/neither", "既不是 Clash 配置，也解析不出节点链接"},
      {"/exactly-10mib", "既不是 Clash 配置，也解析不出节点链接"},
      {"/bad-yaml", "配置格式不对：…"},
      {"/big", "response too big for into_string"},
      {"/r/6", "下载失败：…"},
      {"/to-file", "下载失败：…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = fetch_subscription(srv_.url(c.path));
    ASSERT_FALSE(f);
    // The mark "…" takes three bytes in UTF-8, hence the 3 cut from the end: "下载失败：…" is compared
    // as the prefix "下载失败：".
    if (c.error.ends_with("…"))
      EXPECT_TRUE(f.error().starts_with(c.error.substr(0, c.error.size() - 3))) << f.error();
    else
      EXPECT_EQ(f.error(), c.error);
  }
  // A body that breaks off after the answer began is the client's own text, never retried.
  auto cut = fetch_subscription(srv_.url("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().starts_with("下载失败")) << cut.error();
  // Five redirects are followed.
  EXPECT_TRUE(fetch_subscription(srv_.url("/r/5")));
  // This test sets no system proxy, so even the 404, which is retried when there is one, leaves no
  // such line.
  EXPECT_EQ(log().find("直连失败"), std::string::npos);
}

TEST_F(Fetch, RedirectsUpTo398AndKeptAliveConnections) {
  auto f = fetch_subscription(srv_.url("/399"));
  ASSERT_TRUE(f) << f.error();
  // Following the Location header would have led to "/direct-only" and its error about missing
  // nodes, so two nodes prove that the answer's own body was used.
  EXPECT_EQ(f->nodes, 2u);
  // Downloads from one server reuse the connection the first one opened.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch_subscription(srv_.url("/port")));
  // Stops the test before the indexing below if a request went missing or was sent twice.
  ASSERT_EQ(ports_.size(), 3u);
  EXPECT_EQ(ports_[1], ports_[0]);
  EXPECT_EQ(ports_[2], ports_[0]);
}

TEST_F(Fetch, DeadDirectRouteSucceedsThroughTheSystemProxy) {
  auto proxy = rig::start_tinyproxy("127.0.0.3");
  ASSERT_TRUE(proxy) << proxy.error();
  GatedServer gated("127.0.0.3", http_response(YAML, "Subscription-Userinfo: download=5; total=9\r\n"));
  const std::string p = "127.0.0.3:" + std::to_string((*proxy)->port());
  // The value lists a proxy for each scheme. The log line checked below names only the host and
  // port picked from it.
  set_system_proxy("http=" + p + ";https=" + p);
  auto f = fetch_subscription(gated.url("/sub"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->yaml, STRIPPED);
  // The header has no upload, which counts as zero: 0 + 5 used of 9.
  EXPECT_EQ(f->flow, (std::pair<uint64_t, uint64_t>{5, 9}));
  // One refusal together with a good result shows that the direct route was tried first, and only
  // once.
  EXPECT_EQ(gated.refused(), 1);
  EXPECT_NE(log().find("] [sub] 直连失败，改走系统代理 " + p + " 重试\n"), std::string::npos);
}

TEST_F(Fetch, AnErrorStatusIsTriedOnceMoreThroughTheSystemProxy) {
  auto proxy = rig::start_tinyproxy("127.0.0.3");
  ASSERT_TRUE(proxy) << proxy.error();
  set_system_proxy("127.0.0.3:" + std::to_string((*proxy)->port()));
  auto f = fetch_subscription(srv_.url("/missing"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "下载失败：" + srv_.url("/missing?flag=clashmeta") + ": status code 404");
  // Both tries reach the same server, one directly and one through the proxy. The second gets the
  // same 404, so the caller sees the usual text and no sign of the retry.
  EXPECT_EQ(srv_.targets().size(), 2u);
  EXPECT_NE(log().find("[sub] 直连失败，改走系统代理 127.0.0.3:"), std::string::npos);
}

TEST_F(Fetch, ASocksEntryIsSpokenAsSocks) {
  auto socks = rig::start_microsocks("127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(socks) << socks.error();
  GatedServer gated("127.0.0.3", http_response(YAML));
  // The program behind this port speaks only SOCKS, so treating the entry as an HTTP proxy would
  // make the download fail.
  set_system_proxy("socks=127.0.0.1:" + std::to_string((*socks)->port()));
  auto f = fetch_subscription(gated.url("/sub"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->nodes, 2u);
}

}  // namespace
}  // namespace qv::subs
