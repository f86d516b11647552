// The IP look-ups against fake information, country and check-IP services on loopback (the HTTPS
// ones with a test certificate), chosen through the service settings; the carrier table; the exit-IP
// caches with the refresher's timing under an injected clock; and the two cache commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "common/test_env.h"
#include "core/core_commands.h"
#include "ip_services.h"
#include "main/commands.h"
#include "net/proxy_fixture.h"
#include "rig.h"
#include "subs/ip_lookup.h"
#include "subs/ip_probe.h"

namespace qv::subs {
namespace {
using namespace std::chrono_literals;
using testpeers::IpService;

TEST(FindIpv4, TakesTheFirstAddressStandingOnItsOwn) {
  struct Case {
    const char* text;
    std::optional<std::string> ip;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"Current IP Address: 203.0.113.7", "203.0.113.7"},
      {"ip:198.51.100.2\n", "198.51.100.2"},
      {"ip1.2.3.4x", "1.2.3.4"},
      {"010.001.000.255", "010.001.000.255"},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1..2.3.4", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {"1.2.3.4567", std::nullopt},
      {"v1.2.3.4.5 then 9.8.7.6", "9.8.7.6"},
      {"999.1.1.1 or 8.8.8.8.", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_ipv4(c.text), c.ip) << c.text;
}

// The match is on part of the text and not on whole words, so "laws firm" counts as hosting too.
// That price is accepted here on purpose.
TEST(LooksLikeHosting, MatchesAnyKeywordInAnyCase) {
  for (const char* yes : {"AMAZON-02", "Amazon.com, Inc.", "Hetzner Online GmbH", "DigitalOcean, LLC", "Data Center X",
                          "laws firm", "Tencent cloud computing", "Oracle Corporation", "some VPS host"})
    EXPECT_TRUE(looks_like_hosting(yes)) << yes;
  // Near misses: "datacentre" is not the "Data Center" accepted above, and an empty text matches
  // nothing.
  for (const char* no : {"China Unicom", "Deutsche Telekom AG", "datacentre", "", "Comcast Cable"})
    EXPECT_FALSE(looks_like_hosting(no)) << no;
}

// The carrier is read from the text members alone, and hosting then only lowers the confidence:
// AS4837 with hosting true is still "cu" but not confident. An unrecognized line is "other" and
// never confident in these rows.
TEST(CarrierOf, FirstRowWithAKeywordAndConfidenceOnlyOffTheCloud) {
  struct Case {
    json info;
    const char* code;
    const char* name;
    bool confident;
  } cases[] = {
      {{{"as", "AS4837 CHINA UNICOM China169 Backbone"}, {"isp", "China Unicom"}, {"hosting", false}, {"query", "1.2.3.4"}},
       "cu", "中国联通", true},
      {{{"as", "AS4837 x"}, {"hosting", true}}, "cu", "中国联通", false},
      {{{"isp", "Chinanet"}, {"org", ""}}, "ct", "中国电信", true},
      {{{"org", "china mobile communications"}}, "cm", "中国移动", true},
      // Both a telecom and a unicom keyword: the telecom row comes first.
      {{{"as", "AS17816"}, {"isp", "CHINA TELECOM"}}, "ct", "中国电信", true},
      // A cloud provider's address: the carrier keyword matches, but it is no home line.
      {{{"as", "AS37963 Hangzhou Alibaba"}, {"isp", "China Telecom"}, {"hosting", true}}, "ct", "中国电信", false},
      {{{"as", "AS16509 Amazon.com, Inc."}, {"hosting", true}}, "other", "未识别", false},
      {{{"as", 4837}, {"isp", nullptr}, {"hosting", "true"}}, "other", "未识别", false},
  };
  // The trace prints the input record, since the rows have no names of their own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.dump());
    json a = carrier_of(c.info);
    EXPECT_EQ(a["code"], c.code);
    EXPECT_EQ(a["name"], c.name);
    EXPECT_EQ(a["confident"], c.confident);
  }
  // One full comparison for the members the loop does not look at, such as query coming back as
  // ip. The rows are picked by position, so new ones belong at the end of the table.
  EXPECT_EQ(carrier_of(cases[0].info), json({{"asn", "AS4837 CHINA UNICOM China169 Backbone"}, {"code", "cu"},
                                              {"confident", true}, {"hosting", false}, {"ip", "1.2.3.4"},
                                              {"isp", "China Unicom"}, {"name", "中国联通"}}));
  // Members of the wrong type are read as if absent: the number 4837 and the null become empty
  // strings, and the string "true" does not count as hosting.
  EXPECT_EQ(carrier_of(cases[7].info), json({{"asn", ""}, {"code", "other"}, {"confident", false}, {"hosting", false},
                                              {"ip", ""}, {"isp", ""}, {"name", "未识别"}}));
}

// The five fake services, named in service.json; the HTTPS ones trusted through ca_file.
class IpLookups : public ::testing::Test {
 protected:
  // The order matters: the certificate must exist before the HTTPS services start with it, and the
  // hosts can be written to the settings only once the services run.
  void SetUp() override {
    ::setenv("QVANE_SERVICE_FILE", (env_.root() / "service.json").c_str(), 1);
    // The same certificate is served by the HTTPS fakes and named as ca_file, which is what makes
    // the look-ups accept them.
    tls_ = {env_.root() / "cert.pem", env_.root() / "key.pem"};
    rig::make_test_cert(tls_.cert, tls_.key);
    // value() throws if a service could not start, so the test fails here and not later with a
    // puzzling empty look-up.
    info_ = IpService::start("127.0.0.1").value();
    alt_ = IpService::start("127.0.0.1", 0, &tls_).value();
    country_ = IpService::start("127.0.0.1", 0, &tls_).value();
    check1_ = IpService::start("127.0.0.1").value();
    check2_ = IpService::start("127.0.0.1").value();
    settings_ = {{"ip_info_host", info_->host()},    {"ip_info_alt_host", alt_->host()},
                 {"country_host", country_->host()}, {"checkip_host_1", check1_->host()},
                 {"checkip_host_2", check2_->host()}, {"ca_file", tls_.cert.string()}};
    write_settings();
    // The caches and the request flag are shared by the whole process, so what an earlier test
    // left in them has to be cleared.
    write_cache(EXIT_IP_CACHE, "");
    write_cache(IP_INFO_CACHE, "");
    IP_REFRESH_REQUESTED = false;
  }
  // The variable outlives the fixture, and the path it holds belongs to this test's own
  // environment.
  void TearDown() override { ::unsetenv("QVANE_SERVICE_FILE"); }
  // The path climbs one level because env_ writes below its root, while the variable set in SetUp
  // names service.json in the root itself.
  void write_settings() { env_.write("../service.json", settings_.dump()); }
  // Each source fails in its own way: an error status, a JSON answer that reports no success, and
  // a body that is not JSON.
  void all_info_sources_fail() {
    info_->answer("/json/", {500, "{}"});
    alt_->answer("/", {200, R"({"success": false})"});
    country_->answer("/", {200, "not json"});
  }

  // Declared first and therefore destroyed last, after the services that use the certificate files
  // under its root.
  test::TestEnv env_;
  IpService::Tls tls_;
  std::unique_ptr<IpService> info_, alt_, country_, check1_, check2_;
  json settings_;
};

// The whole request target, query included. The fakes are set up by the bare path "/json/", so
// only a comparison with this string notices a change in the fields asked for.
const std::string kInfoPath = "/json/?fields=status,query,countryCode,country,isp,org,as,hosting,proxy,mobile&lang=en";

// Each row scripts all three services and gives the one record expected. A later service is asked
// only when those before it gave no usable record, and a query of the wrong type, such as 5,
// counts as none.
TEST_F(IpLookups, SourcesAreAskedInTurnAndGiveTheirRecords) {
  struct Case {
    const char* what;
    IpService::Answer info, alt, country;
    std::optional<json> record;
  } cases[] = {
      {"first service",
       {200, R"( {"status":"success","query":"203.0.113.5","countryCode":"JP","country":"Japan","isp":"NTT",
                 "org":"NTT Docomo","as":"AS9605 NTT","hosting":false,"proxy":false,"mobile":true} )"},
       {},
       {},
       json{{"as", "AS9605 NTT"}, {"country", "Japan"}, {"countryCode", "JP"}, {"hosting", false}, {"isp", "NTT"},
            {"mobile", true}, {"org", "NTT Docomo"}, {"proxy", false}, {"query", "203.0.113.5"}, {"src", "ip-api"}}},
      {"first service, hosting by keyword, members missing or of other types",
       {200, R"({"status":"success","query":"203.0.113.6","org":"AMAZON-02","isp":7,"hosting":false})"},
       {},
       {},
       json{{"as", ""}, {"country", nullptr}, {"countryCode", nullptr}, {"hosting", true}, {"isp", ""},
            {"mobile", nullptr}, {"org", "AMAZON-02"}, {"proxy", nullptr}, {"query", "203.0.113.6"}, {"src", "ip-api"}}},
      {"second service after a failed first",
       {200, R"({"status":"fail","query":"203.0.113.5"})"},
       {200, R"({"success":true,"ip":"198.51.100.8","country_code":"US","country":"United States",
                 "connection":{"org":"Hetzner Online","isp":"Hetzner"}})"},
       {},
       json{{"country", "United States"}, {"countryCode", "US"}, {"hosting", true}, {"isp", "Hetzner"}, {"mobile", nullptr},
            {"org", "Hetzner Online"}, {"proxy", nullptr}, {"query", "198.51.100.8"}, {"src", "ipinfo-alt"}}},
      {"second service without a connection object",
       {404, "{}"},
       {200, R"({"success":true,"ip":"198.51.100.9","connection":"x"})"},
       {},
       json{{"country", nullptr}, {"countryCode", nullptr}, {"hosting", false}, {"isp", ""}, {"mobile", nullptr},
            {"org", ""}, {"proxy", nullptr}, {"query", "198.51.100.9"}, {"src", "ipinfo-alt"}}},
      {"country service after two failures",
       {200, R"({"status":"success","query":5})"},
       {200, R"({"success":"true","ip":"198.51.100.8"})"},
       {200, R"({"ip":"192.0.2.1","country":"DE"})"},
       json{{"country", nullptr}, {"countryCode", "DE"}, {"hosting", nullptr}, {"isp", ""}, {"mobile", nullptr},
            {"org", ""}, {"proxy", nullptr}, {"query", "192.0.2.1"}, {"src", "cc-lookup"}}},
      {"nothing answers", {500, ""}, {200, "[]"}, {200, R"({"ip": null})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    info_->answer("/json/", c.info);
    alt_->answer("/", c.alt);
    country_->answer("/", c.country);
    // The services keep their request lists from row to row, so the checks below compare growth
    // and not totals.
    size_t asked[] = {info_->targets().size(), alt_->targets().size(), country_->targets().size()};
    EXPECT_EQ(lookup_ip_info(std::nullopt), c.record);
    // The src of the expected record tells how far the look-up had to go. It is empty when no
    // record is expected, and then all three must have been asked.
    std::string src = c.record ? (*c.record)["src"].get<std::string>() : "";
    EXPECT_EQ(info_->targets().size(), asked[0] + 1);
    // The comparison adds 0 or 1. For "ipinfo-alt" the second service grows by one and the third
    // by none; for "cc-lookup" both grow by one.
    EXPECT_EQ(alt_->targets().size(), asked[1] + (src != "ip-api"));
    EXPECT_EQ(country_->targets().size(), asked[2] + (src != "ip-api" && src != "ipinfo-alt"));
  }
  EXPECT_EQ(info_->targets().front(), kInfoPath);
  EXPECT_EQ(alt_->targets().front(), "/");
  EXPECT_EQ(country_->targets().front(), "/");
}

// The first service fails throughout, so the outcome hangs on the HTTPS ones. The same answer is
// accepted with ca_file and refused without it.
TEST_F(IpLookups, HttpsSourcesNeedATrustedCertificate) {
  info_->answer("/json/", {500, ""});
  alt_->answer("/", {200, R"({"success":true,"ip":"198.51.100.8"})"});
  ASSERT_TRUE(lookup_ip_info(std::nullopt));
  settings_.erase("ca_file");
  // The change must take effect within the running process, so a look-up may not go on using
  // settings remembered from the one before.
  write_settings();
  EXPECT_EQ(lookup_ip_info(std::nullopt), std::nullopt);
  EXPECT_EQ(lookup_country(std::nullopt), std::nullopt);
}

TEST_F(IpLookups, TheLocalLineComesFromTheFirstCheckIpServiceThatNamesAnAddress) {
  // Everything but query is fixed, because a check-IP service tells an address and nothing more.
  // The steps below therefore change just that member.
  json line = {{"as", ""},          {"country", "China"}, {"countryCode", "CN"}, {"hosting", false},
               {"isp", ""},         {"mobile", nullptr},  {"org", "本机宽带"},     {"proxy", false},
               {"query", "127.0.0.1"}, {"src", "line-check"}};
  EXPECT_EQ(probe_broadband_ip(), line);
  // Comparing the whole list also shows that one look-up makes one request. The second service is
  // not touched while the first one names an address.
  EXPECT_EQ(check1_->targets(), std::vector<std::string>{"/checkip"});
  EXPECT_TRUE(check2_->targets().empty());

  // A 200 answer without an address counts as a failure and moves the look-up on to the second
  // service.
  check1_->answer("/checkip", {200, "busy", "text/plain"});
  check2_->answer("/dyndns/getip", {200, "10.9.8.7\n", "text/plain"});
  line["query"] = "10.9.8.7";
  EXPECT_EQ(probe_broadband_ip(), line);
  EXPECT_EQ(check2_->targets(), std::vector<std::string>{"/dyndns/getip"});

  // The body still holds a good address, so this shows that the status decides before the text is
  // searched. The first service is still answering "busy".
  check2_->answer("/dyndns/getip", {503, "10.9.8.7", "text/plain"});
  EXPECT_EQ(probe_broadband_ip(), std::nullopt);
  // The quick look-up without a system proxy is this one.
  check1_->answer("/checkip", {200, "1.1.1.1", "text/plain"});
  EXPECT_EQ(quick_ip_lookup(std::nullopt).value()["query"], "1.1.1.1");
}

TEST_F(IpLookups, LookUpsGiveUpAtTheirTimeLimits) {
  check1_->answer("/checkip", {200, "1.1.1.1", "text/plain", 2500ms});
  check2_->answer("/dyndns/getip", {200, "2.2.2.2", "text/plain"});
  EXPECT_EQ(probe_broadband_ip().value()["query"], "2.2.2.2") << "the first service waits longer than 2 s";
  // The answer is complete and valid but comes after 4.5 s, so only a shorter time limit can turn
  // it into no result.
  info_->answer("/json/", {200, R"({"status":"success","query":"3.3.3.3"})", "application/json", 4500ms});
  EXPECT_EQ(http_get_via("http://" + info_->host() + "/json/", std::nullopt), std::nullopt);
}

TEST_F(IpLookups, NoLookUpFollowsTheEnvironmentsProxies) {
  // Nothing is expected to listen on this port, so a look-up that followed one of the variables
  // would fail instead of giving an address.
  uint16_t dead = rig::free_port();
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(v, dead_proxy.c_str(), 1);
  ::setenv("NO_PROXY", "", 1);
  // Failing the plain HTTP service forces the look-up on to an HTTPS one, so the variables for
  // both schemes are put to the test.
  info_->answer("/json/", {500, ""});
  alt_->answer("/", {200, R"({"success":true,"ip":"198.51.100.8"})"});
  // The results are only stored here and judged after the variables are unset: a failing ASSERT
  // leaves the function at once and would hand the dead proxy on to later tests.
  auto alt = lookup_ip_info(std::nullopt);
  auto line = probe_broadband_ip();
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"})
    ::unsetenv(v);
  ASSERT_TRUE(alt);
  EXPECT_EQ((*alt)["src"], "ipinfo-alt");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["query"], "127.0.0.1");
}

TEST_F(IpLookups, ThroughTheSystemProxyTheServicesSeeItsAddress) {
  auto proxy = rig::start_tinyproxy("127.0.0.2");
  ASSERT_TRUE(proxy) << proxy.error();
  std::string address = "127.0.0.2:" + std::to_string((*proxy)->port());
  core::test_fixture::set_registry({1, address, ""});
  // Makes sure the proxy is really in force; otherwise the checks below would be about direct
  // requests.
  ASSERT_TRUE(core::outgoing_system_proxy());

  // The fake puts the address it sees in place of {peer}, so the exit IP reported is the route
  // actually taken and not a scripted value.
  country_->answer("/", {200, R"({"ip":"{peer}","country":"CN"})"});
  json probe = ip_probe_now();
  EXPECT_EQ(probe["exit_ip"], "127.0.0.2") << probe;
  EXPECT_EQ(probe["ip_info"]["src"], "cc-lookup");
  EXPECT_TRUE(check1_->targets().empty()) << "no direct check-IP request while a proxy is in force";
  // The probe stores what it answers: the bare address in one cache, the record as JSON text in
  // the other. It also raises the request flag, which SetUp had lowered.
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "127.0.0.2");
  EXPECT_EQ(json::parse(read_cache(IP_INFO_CACHE)), probe["ip_info"]);
  EXPECT_TRUE(IP_REFRESH_REQUESTED);

  info_->answer("/json/", {200, R"({"status":"success","query":"{peer}","as":"AS1"})"});
  EXPECT_EQ(lookup_ip_info(core::outgoing_system_proxy()).value()["query"], "127.0.0.2");
}

TEST_F(IpLookups, DetectCarrierLooksAtTheOwnLineWhateverTheSystemProxy) {
  core::test_fixture::set_registry({1, "127.0.0.1:" + std::to_string(rig::free_port()), ""});
  info_->answer("/json/", {200, R"({"status":"success","query":"{peer}","as":"AS4837 CHINA169","isp":"China Unicom"})"});
  // Through the table: on the blocking pool, one answer.
  std::promise<app::Outcome> answer;
  // The answer comes through a callback, so a promise carries it back to this thread. A second
  // call would make set_value throw, which holds the handler to one answer.
  ASSERT_TRUE(app::invoke_handler(app::Call{"detect_carrier", json::object(), "main",
                                            [&](const app::Outcome& o) { answer.set_value(o); }}));
  auto got = answer.get_future();
  // The bounded wait turns an answer that never comes into a failure instead of a hang.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), json({{"asn", "AS4837 CHINA169"}, {"code", "cu"}, {"confident", true}, {"hosting", false},
                             {"ip", "127.0.0.1"}, {"isp", "China Unicom"}, {"name", "中国联通"}}));
  all_info_sources_fail();
  EXPECT_EQ(detect_carrier(), unexpected(std::string("拿不到本机网络信息")));
}

TEST_F(IpLookups, AnswersPastTheLimitAreNotReadAndAnAddressTooLongIsCut) {
  // Left open in the middle of the query string on purpose: the short rows add an address and
  // close it, the oversized ones never become valid JSON.
  const std::string open = R"({"status":"success","as":"AS4837","query":")";
  const std::string long_ip = std::string(100, '1');
  struct Case {
    const char* what;
    // The sizes in the first two rows are 256 MiB and 65,537 bytes, the second being 64 KiB plus
    // one.
    IpService::Answer info;
    std::optional<std::string> ip;  // none: no record
  } cases[] = {
      {"an endless answer", {200, open, "application/json", {}, 256u << 20}, std::nullopt},
      {"one past the limit", {200, open, "application/json", {}, (64u << 10) + 1}, std::nullopt},
      {"a long address", {200, open + long_ip + R"("})"}, std::string(63, '1') + "…"},
      {"a short one", {200, open + "1.2.3.4\"}"}, "1.2.3.4"},
  };
  // The other two sources are made to fail, so a record can come only from the first one and its
  // rejection shows as an error.
  alt_->answer("/", {200, R"({"success": false})"});
  country_->answer("/", {200, "not json"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    info_->answer("/json/", c.info);
    expected<json, std::string> carrier;
    // The bound is 48 MiB against an answer of 256 MiB: an implementation that first read it all
    // and then refused it would go over.
    size_t grew = test::growth_during([&] { carrier = detect_carrier(); });
    EXPECT_LT(grew, 48u << 20) << "held " << (grew >> 20) << " MiB";
    if (!c.ip) {
      EXPECT_EQ(carrier, unexpected(std::string("拿不到本机网络信息")));
      continue;
    }
    ASSERT_TRUE(carrier) << carrier.error();
    // The 100 digits are cut to 63 and an ellipsis marks the cut. The carrier is still recognized,
    // so only the address is shortened.
    EXPECT_EQ((*carrier)["ip"], *c.ip);
    EXPECT_EQ((*carrier)["code"], "cu");
  }
}

TEST_F(IpLookups, ProbeNowFillsTheCachesEvenWithTheCoreStoppedAndStatsShowThem) {
  IP_REFRESH_REQUESTED = false;
  // No proxy is set, so the probe takes the check-IP path, as the fixed org text of the local line
  // shows.
  json probe = ip_probe_now();
  EXPECT_EQ(probe["exit_ip"], "127.0.0.1");
  EXPECT_EQ(probe["ip_info"]["org"], "本机宽带");
  EXPECT_TRUE(IP_REFRESH_REQUESTED);
  // The statistics show the same values as the probe because they are served from the caches it
  // has just filled.
  json stats = core::stats_get();
  EXPECT_EQ(stats["exit_ip"], "127.0.0.1");
  EXPECT_EQ(stats["ip_info"], probe["ip_info"]);

  // The refresher's next cycle, with no core running, empties them again.
  IpRefresher r = IpRefresher::real();
  // This refresher has its real surroundings, and the test has started no core, so the cycle takes
  // the branch that clears the caches.
  r.cycle();
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "");
  EXPECT_EQ(core::stats_get()["ip_info"], nullptr);

  // A failed probe answers empty and leaves the caches alone.
  write_cache(EXIT_IP_CACHE, "9.9.9.9");
  check1_->answer("/checkip", {500, ""});
  check2_->answer("/dyndns/getip", {200, "none", "text/plain"});
  // Failure is told by an empty address and a null record, not by an error, so a caller has to
  // look at exit_ip.
  EXPECT_EQ(ip_probe_now(), json({{"exit_ip", ""}, {"ip_info", nullptr}}));
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "9.9.9.9");

  IP_REFRESH_REQUESTED = false;
  // The command only empties the caches and raises the flag; filling them again is left to the
  // refresher.
  EXPECT_EQ(ip_refresh(), json(nullptr));
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "");
  EXPECT_EQ(read_cache(IP_INFO_CACHE), "");
  EXPECT_TRUE(IP_REFRESH_REQUESTED);
}

// The refresher with its surroundings replaced: a clock the test moves, look-ups the test answers.
class Refresher : public ::testing::Test {
 protected:
  // The lambdas capture this and read the fields at the time of the call, so a test changes the
  // surroundings between two cycles just by assigning alive, proxy, quick, full or now.
  void SetUp() override {
    write_cache(EXIT_IP_CACHE, "");
    write_cache(IP_INFO_CACHE, "");
    IP_REFRESH_REQUESTED = false;
    r.core_alive = [this] { return alive; };
    r.system_proxy = [this] { return proxy; };
    r.quick_lookup = [this](const std::optional<core::SystemProxy>& p) {
      ++quick_calls;
      // Checks that the cycle hands on the proxy state it was given, not merely that it asked.
      EXPECT_EQ(p.has_value(), proxy.has_value());
      return quick;
    };
    // A full look-up makes sense only with a proxy in force: without one, value() throws and the
    // test fails.
    r.full_lookup = [this](const std::optional<core::SystemProxy>& p) {
      ++full_calls;
      EXPECT_EQ(p.value().address, proxy.value().address);
      return full;
    };
    r.now_millis = [this] { return now; };
  }
  static json record(const std::string& ip, const std::string& src) { return {{"query", ip}, {"src", src}}; }

  IpRefresher r;
  bool alive = true;
  std::optional<core::SystemProxy> proxy;
  // What the replaced look-ups return; an empty optional plays a look-up that failed.
  std::optional<json> quick, full;
  // Milliseconds, unsigned. It starts far above the hour that one test takes off, so the clock can
  // go back without wrapping.
  uint64_t now = 1'700'000'000'000;
  int quick_calls = 0, full_calls = 0;
};

// An update gives a wait of 30. Quiet cycles after it give 20, 40 and 80, where it stays, and the
// next update starts the row again. Failed look-ups count as quiet.
TEST_F(Refresher, BacksOffWhileNothingChangesAndComesBackAfterAnUpdate) {
  quick = record("1.1.1.1", "line-check");
  EXPECT_EQ(r.cycle(), 30u);
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "1.1.1.1");
  EXPECT_EQ(json::parse(read_cache(IP_INFO_CACHE)), *quick);
  // The same address with information cached is no update: the wait stretches, then holds.
  std::vector<uint32_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(r.cycle());
  EXPECT_EQ(waits, (std::vector<uint32_t>{20, 40, 80, 80, 80, 80}));
  EXPECT_EQ(full_calls, 0) << "no full look-up without a system proxy";
  // The same address with the information gone counts as an update.
  write_cache(IP_INFO_CACHE, "");
  EXPECT_EQ(r.cycle(), 30u);
  // A query that is not text is no address, so this is a quiet cycle: 20, as it is the first one
  // after an update. The failed look-up that follows makes it 40.
  quick = json{{"query", 5}};
  EXPECT_EQ(r.cycle(), 20u);
  quick = std::nullopt;
  EXPECT_EQ(r.cycle(), 40u);
  quick = record("2.2.2.2", "line-check");
  EXPECT_EQ(r.cycle(), 30u);
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "2.2.2.2");
}

TEST_F(Refresher, WithTheCoreDownTheCachesAreEmptiedAndTheRequestIsSpent) {
  write_cache(EXIT_IP_CACHE, "1.1.1.1");
  write_cache(IP_INFO_CACHE, "{}");
  alive = false;
  IP_REFRESH_REQUESTED = true;
  // The raised request does not shorten anything while the core is down: the waits grow as in
  // other quiet cycles, and no look-up is made.
  EXPECT_EQ(r.cycle(), 20u);
  EXPECT_EQ(r.cycle(), 40u);
  EXPECT_EQ(read_cache(EXIT_IP_CACHE), "");
  EXPECT_EQ(read_cache(IP_INFO_CACHE), "");
  // The request is used up even though nothing was looked up; left standing, it would go on asking
  // while the core is down.
  EXPECT_FALSE(IP_REFRESH_REQUESTED);
  EXPECT_EQ(quick_calls, 0);
}

TEST_F(Refresher, ThroughAProxyTheFullLookUpComesAtMostEveryTwentyFiveSecondsUnlessAsked) {
  proxy = core::SystemProxy{"127.0.0.1:17890", false};
  // Both records have the same address and differ in src, so the cached src tells which look-up
  // supplied it.
  quick = record("3.3.3.3", "cc-lookup");
  full = record("3.3.3.3", "ip-api");
  EXPECT_EQ(r.cycle(), 30u);
  EXPECT_EQ(full_calls, 1);
  EXPECT_EQ(json::parse(read_cache(IP_INFO_CACHE))["src"], "ip-api") << "the full record wins";

  // The same address again is no update, whichever source the cached record came from.
  now += 25'000;  // not more than 25 s
  // Exactly 25,000 ms have passed and the limit must be exceeded, so no full look-up is made and
  // the cycle is a quiet one.
  EXPECT_EQ(r.cycle(), 20u);
  EXPECT_EQ(full_calls, 1);

  // No time has passed since the last cycle, so the second full look-up is due to the request
  // alone. The wait of 30 shows that it counts as an update, though the address is the same.
  IP_REFRESH_REQUESTED = true;
  EXPECT_EQ(r.cycle(), 30u);
  EXPECT_EQ(full_calls, 2);

  // A failed full look-up still counts as made; an unchanged quick one then backs off.
  now += 25'001;
  full = std::nullopt;
  // With a record in the cache and the same address from the quick look-up, the cycle has nothing
  // to update. An empty cache here would have made it an update with a wait of 30.
  write_cache(IP_INFO_CACHE, json_compact(*quick));
  EXPECT_EQ(r.cycle(), 20u);
  EXPECT_EQ(full_calls, 3);
  EXPECT_EQ(r.cycle(), 40u);
  // The clock has not moved since the failed attempt. Had the failure not been recorded as made,
  // this cycle would have tried again and the count would be 4.
  EXPECT_EQ(full_calls, 3);

  // A clock that went back waits as if no time had passed.
  now -= 3'600'000;
  full = record("3.3.3.3", "ip-api");
  // The third quiet cycle in a row, hence 80. A plain unsigned subtraction would wrap to a huge
  // age here and set off a fourth full look-up.
  EXPECT_EQ(r.cycle(), 80u);
  EXPECT_EQ(full_calls, 3);
}

TEST(RefresherWait, ARequestEndsTheWaitWithinHalfASecond) {
  // Lowered before the thread starts, since a request left by an earlier test would end the wait
  // at once and prove nothing.
  IP_REFRESH_REQUESTED = false;
  auto start = std::chrono::steady_clock::now();
  std::thread setter([] {
    std::this_thread::sleep_for(300ms);
    IP_REFRESH_REQUESTED = true;
  });
  // The 30 counts steps of half a second, which makes the 15 s named in the message below.
  bool woken = ip_refresh_wait(30);
  auto waited = std::chrono::steady_clock::now() - start;
  // The thread has to be joined before it goes out of scope, or its destructor ends the program.
  setter.join();
  EXPECT_TRUE(woken);
  // The flag goes up after about 300 ms and is seen at the latest one step later, at about 800 ms.
  // The rest up to 1500 ms is room for a slow machine.
  EXPECT_LT(waited, 1500ms) << "a 15 s wait";
  IP_REFRESH_REQUESTED = false;
  // With no request the wait runs its full course, three steps of 10 ms, and says so with false.
  // The flag is lowered just before because the first wait may leave it raised.
  EXPECT_FALSE(ip_refresh_wait(3, 10ms));
}

}  // namespace
}  // namespace qv::subs
