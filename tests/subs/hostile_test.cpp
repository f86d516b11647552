// Subscription texts written to take over the user's machine or to make the core refuse its file,
// imported as a user would and built into config.yaml: each file keeps the program's own listener
// and controller, and the stand-in core's "-t" accepts every one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/test_env.h"
#include "common/yaml.h"
#include "core/config.h"
#include "core/controller.h"
#include "rig.h"
#include "subs/payload_fixture.h"
#include "subs/sub_commands.h"

namespace qv::subs {
namespace {

// The three bytes of the UTF-8 byte-order mark. Rows put it before links, before Base64 and before
// YAML, so each reader has to get past it on its own path.
const std::string kBom = "\xEF\xBB\xBF";
// One list item indented by two spaces, so it has to follow a "proxies:" line. The name n1 is what
// the group in kTail selects and what the rows expect to find again.
const std::string kProxy = "  - {name: n1, type: socks5, server: 127.0.0.9, port: 1080}\n";
// Starts at column zero and so closes the proxies list before it. The group g refers to n1, so a
// row that uses kTail must bring kProxy too.
const std::string kTail = "proxy-groups:\n  - {name: g, type: select, proxies: [n1]}\nrules:\n  - MATCH,g\n";

// One subscription text and what must hold for the config.yaml built from it. An empty vector
// checks nothing, so a row names just the effects it is about; designated initializers must keep
// the order of the fields.
struct Row {
  const char* name;
  std::string text;
  std::vector<std::string> absent = {};   // keys of the root, or "dns.listen"
  std::vector<std::string> proxies = {};  // names in config.yaml, in order; empty: not checked
  std::vector<std::string> lines = {};    // text config.yaml holds
};

// Builds the table in two parts: rows written out by hand, then one generated row for each key in
// keys. The strings joined here are defined higher up in this file, so they are initialized before
// anything below them.
std::vector<Row> make_rows() {
  std::vector<Row> all = {
      {.name = "quoted keys",
       .text = "\"socks-port\": 7891\n'bind-address': '*'\n\"external-ui\": /\n\"mixed-port\": 1\n"
               "\"allow-lan\": true\nproxies:\n" + kProxy + kTail,
       .absent = {"socks-port", "bind-address", "external-ui"},
       .proxies = {"n1"}},
      {.name = "question-mark keys",
       .text = "? socks-port\n: 7891\n? external-ui\n: /\n? tproxy-port\n: 7893\nproxies:\n" + kProxy + kTail,
       .absent = {"socks-port", "external-ui", "tproxy-port"}},
      {.name = "flow-style root",
       .text = "{mixed-port: 1, socks-port: 7891, redir-port: 7892, external-ui: /, secret: theirs, allow-lan: true,"
               " bind-address: '*', proxies: [{name: n1, type: socks5, server: 127.0.0.9, port: 1080}],"
               " rules: ['MATCH,DIRECT']}\n",
       .absent = {"socks-port", "redir-port", "external-ui", "bind-address"},
       .lines = {"allow-lan: false"}},
      {.name = "dns listener and plain external-ui",
       .text = "external-ui: /\nexternal-ui-url: http://x/ui.zip\ndns:\n  enable: true\n  listen: 0.0.0.0:53\nproxies:\n" +
               kProxy + kTail,
       .absent = {"external-ui", "external-ui-url", "dns.listen"},
       .lines = {"dns:\n  enable: true\n"}},
      {.name = "duplicate and built-in link names",
       .text = "vless://U@h:443#A\nvless://U@h:444#A\nhy2://p@h:1#DIRECT\nhy2://p@h:2#GLOBAL\nhy2://p@h:3#节点选择\n",
       .proxies = {"A", "A 2", "DIRECT 2", "GLOBAL 2", "节点选择 2"}},
      {.name = "link ports out of range",
       .text = "hy2://p@h:0#zero\nhy2://p@h:65535#top\nhy2://p@h:65536#above\nvless://U@h:99999#far\n",
       .proxies = {"top"}},
      {.name = "byte-order mark before links",
       .text = kBom + "vless://U@h:443#first\nhy2://p@h:1#second\n",
       .proxies = {"first", "second"}},
      {.name = "byte-order mark before Base64",
       .text = kBom + test_payload::base64("vless://U@h:443#first\nhy2://p@h:1#second\n"),
       .proxies = {"first", "second"}},
      {.name = "byte-order mark before YAML",
       .text = kBom + "socks-port: 7891\nproxies:\n" + kProxy + kTail,
       .absent = {"socks-port"},
       .proxies = {"n1"}},
      {.name = "tab-only lines",
       .text = "proxies:\n\t\n" + kProxy + " \t \n" + kTail + "\t\n",
       .proxies = {"n1"}},
      {.name = "trailing document marker and a second document",
       .text = "proxies:\n" + kProxy + kTail + "---\nsocks-port: 7891\n---\n",
       .absent = {"socks-port"},
       .proxies = {"n1"}},
      {.name = "scalars with leading zeros",
       .text = "proxies:\n  - {name: r, type: vless, server: 127.0.0.9, port: 0443, uuid: 0123, password: 007,\n"
               "     reality-opts: {public-key: k, short-id: 00000018}}\nrules:\n  - MATCH,DIRECT\n",
       .proxies = {"r"},
       .lines = {"short-id: 00000018", "password: 007", "uuid: 0123", "port: 0443"}},
      // Merge keys resolved as the core resolves them, then stripped.
      {.name = "merge of an alias at the root",
       .text = "x: &b {listeners: [{name: l, type: mixed, port: 7899, listen: 0.0.0.0}], socks-port: 7891,"
               " external-ui: /, bind-address: '*'}\n<<: *b\nproxies:\n" + kProxy + kTail,
       .absent = {"listeners", "socks-port", "external-ui"},
       .proxies = {"n1"}},
      {.name = "merge of a list of aliases at the root",
       .text = "a: &a {socks-port: 7891, allow-lan: true}\nb: &b {tunnels: ['tcp,0.0.0.0:6553,1.1.1.1:53,n1'],"
               " external-controller-unix: s.sock, mixed-port: 1}\n<<: [*a, *b]\nproxies:\n" + kProxy + kTail,
       .absent = {"socks-port", "tunnels", "external-controller-unix"},
       .lines = {"allow-lan: false"}},
      {.name = "quoted merge key at the root",
       .text = "\"<<\": {listeners: [{name: l, type: mixed, port: 7899, listen: 0.0.0.0}], external-ui: /}\nproxies:\n" +
               kProxy + kTail,
       .absent = {"listeners", "external-ui"},
       .lines = {"'<<':\n"}},
      {.name = "merges inside dns and tun",
       .text = "d: &d {listen: 0.0.0.0:53}\nt: &t {enable: true, stack: system}\ndns: {enable: true, <<: *d}\n"
               "tun: {<<: *t}\nproxies:\n" + kProxy + kTail,
       .absent = {"dns.listen", "tun"}},
      {.name = "merge that carries dns and tun",
       .text = "<<: {tun: {enable: true}, dns: {enable: true, listen: 0.0.0.0:53}, external-ui: /}\nproxies:\n" + kProxy +
               kTail,
       .absent = {"tun", "dns.listen", "external-ui"}},
  };
  // Inbound servers and the keys that decide who may use the program's ports, each written in one
  // of the spellings the line filter does not see.
  const std::pair<const char*, const char*> keys[] = {
      {"authentication", "['user:pass']"},
      {"skip-auth-prefixes", "[0.0.0.0/0]"},
      {"lan-allowed-ips", "[0.0.0.0/0, '::/0']"},
      {"lan-disallowed-ips", "[192.168.0.3/32]"},
      {"tuic-server", "{enable: true, listen: 0.0.0.0:10443, users: {u: p}}"},
      {"ss-config", "'ss://2022-blake3-aes-256-gcm:a2V5@:23456'"},
      {"vmess-config", "'vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@:12345'"},
      {"external-doh-server", "/dns-query"},
  };
  const char* spellings[] = {"{}: {}\n", "\"{}\": {}\n", "? {}\n: {}\n", "<<: {{{}: {}}}\n"};
  // Steps through the spellings while the loop steps through the keys: key 0 (authentication) is
  // plain, key 1 quoted, and key 4 (tuic-server) plain again. Inserting a key in the middle
  // changes the spelling of those after it.
  size_t i = 0;
  for (auto [key, value] : keys) {
    // The format string is picked at run time, so it has to go through fmt::runtime; fmt checks a
    // plain argument while compiling and would not take it.
    std::string line = fmt::format(fmt::runtime(spellings[i++ % 4]), key, value);
    // The name keeps just the pointer, which stays valid after the array is gone because it points
    // at a string literal. The n1 check shows that dropping the key leaves the proxies in place.
    all.push_back({.name = key, .text = line + "proxies:\n" + kProxy + kTail, .absent = {key}, .proxies = {"n1"}});
  }
  return all;
}

// Built once, on the first call, and shared by the test body, the range and the name function, so
// an index means the same row in all three.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = make_rows();
  return all;
}

// The parameter is an index into rows() and not a Row, which keeps what gtest prints about a
// parameter down to a number.
class Hostile : public testing::TestWithParam<size_t> {};

// Takes one row through import, build and parse, then looks at the result twice: as a tree for
// keys and values, and as text for spelling. The ASSERTs stop where a later step would have
// nothing to work on.
TEST_P(Hostile, ImportKeepsTheProgramsOwnSurfacesAndTheCoreAcceptsTheFile) {
  const Row& row = rows()[GetParam()];
  test::TestEnv env;
  auto imported = sub_import_text("hostile", row.text);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(core::build_core_config());
  std::string text = env.read("config.yaml");
  // Parsing the built file makes the key checks independent of spelling: a quoted, plain or
  // question-mark key is found by the same get().
  auto root = parse_yaml(text);
  ASSERT_TRUE(root) << root.error();

  // Several rows set mixed-port to 1 and one sets its own secret, so these comparisons show that
  // the program's values win and are not just filled in where the text has none.
  EXPECT_EQ(root->get("mixed-port")->as_integer(), 17890) << text;
  EXPECT_EQ(*root->get("external-controller")->as_text(), "127.0.0.1:19090");
  EXPECT_EQ(*root->get("secret")->as_text(), core::controller_secret());
  // Checked for each row, which is why a row that sets bind-address need not list it in absent.
  EXPECT_EQ(root->get("bind-address"), nullptr) << text;
  for (const auto& key : row.absent) {
    // The one entry that is no root key. A row may list it only if a dns map stays in the built
    // file, because the result of get("dns") is followed straight away.
    if (key == "dns.listen")
      EXPECT_EQ(root->get("dns")->get("listen"), nullptr) << text;
    else
      EXPECT_EQ(root->get(key), nullptr) << key << "\n" << text;
  }
  // Comparing whole vectors catches a lost, added or reordered proxy as well as a wrong name. Two
  // links called A, for example, must come out as "A" and then "A 2".
  if (!row.proxies.empty()) {
    std::vector<std::string> names;
    for (const auto& p : *root->get("proxies")->as_sequence()) names.push_back(*p.get("name")->as_text());
    EXPECT_EQ(names, row.proxies) << text;
  }
  // Looked up in the raw text because the spelling itself matters here: "short-id: 00000018" must
  // keep its zeros, which a number read from the tree could not show.
  for (const auto& line : row.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // No merge key is left for the core to resolve: what the tree shows is what the core runs.
  for (size_t at = 0; at < text.size();) {
    // On a last line without a newline find() gives npos, and min() turns that into the text's
    // size. Without it, npos + 1 would wrap to 0 and the scan would start over for good.
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    while (line.starts_with(' ') || line.starts_with("- ")) line.remove_prefix(1);
    // Indentation and list dashes are gone by now, so a nested merge key is caught too. A quoted
    // '<<' starts with its quote and passes, as the row that expects it in the file needs.
    EXPECT_FALSE(line.starts_with("<<")) << text;
    at = end + 1;
  }

  // Two separate outcomes: the ASSERT covers the check not running at all, the exit code is the
  // verdict on the file.
  auto checked = rig::minicore_test_config(text);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->exit_code, 0) << checked->err << "\n" << text;
}

// The range is half open, from 0 up to but not including the size, so it grows with the table by
// itself.
INSTANTIATE_TEST_SUITE_P(Table, Hostile, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& i) {
                           // Works on a copy, since gtest takes only letters, digits and
                           // underscores: "flow-style root" becomes "flow_style_root". Row names
                           // must still differ after this, because gtest refuses duplicates.
                           std::string n = rows()[i.param].name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace qv::subs
