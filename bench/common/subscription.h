#pragma once
// A subscription shaped like the ones providers hand out: a header of settings and DNS, nodes of five
// protocols in both flow and block style (about 300 bytes each), a select group over the others and
// every node, url-test and fallback groups over every node, four region groups, service groups, and
// about four domain rules per node ending in MATCH. 5,000 nodes come to about 2.9 MB.
#include <string>

#include <fmt/format.h>

namespace qv::bench {

inline std::string node_name(int i) {
  static const char* regions[] = {"香港", "日本", "美国", "新加坡"};
  return fmt::format("🇺🇳 {} {:05d}", regions[i % 4], i);
}

inline std::string realistic_subscription(int nodes) {
  std::string t =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nunified-delay: true\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver:\n    - 223.5.5.5\n"
      "    - https://dns.example/dns-query\n";
  t.reserve(static_cast<size_t>(nodes) * 600 + 4096);
  t += "proxies:\n";
  const char* types[] = {"vless", "vmess", "trojan", "ss", "hysteria2"};
  for (int i = 0; i < nodes; ++i) {
    const char* type = types[i % 5];
    if (i % 2 == 0)
      t += fmt::format(
          "  - {{name: '{}', type: {}, server: n{}.edge.example.com, port: {}, uuid: 3f1c2a9e-{:04x}-4b7d-9e21-"
          "5a6c7d8e9f00, udp: true, tls: true, skip-cert-verify: false, servername: sni{}.example.com, "
          "network: ws, ws-opts: {{path: /ray/{}, headers: {{Host: cdn{}.example.com}}}}}}\n",
          node_name(i), type, i, 10000 + i % 50000, i % 65536, i, i, i % 97);
    else
      t += fmt::format(
          "  - name: '{}'\n    type: {}\n    server: 203.0.{}.{}\n    port: 443\n    password: \"pw-{}-x9Qe\"\n"
          "    cipher: aes-128-gcm\n    udp: true\n    sni: jp{}.example.net\n    alpn:\n      - h2\n"
          "      - http/1.1\n",
          node_name(i), type, i / 250 % 256, i % 250, i, i);
  }
  t += "proxy-groups:\n";
  auto group = [&](const std::string& name, const char* type, std::initializer_list<const char*> first, int from,
                   int to, int step) {
    t += fmt::format("  - name: {}\n    type: {}\n", name, type);
    if (std::string_view(type) != "select") t += "    url: http://www.gstatic.com/generate_204\n    interval: 300\n";
    t += "    proxies:\n";
    for (const char* f : first) t += fmt::format("      - {}\n", f);
    for (int i = from; i < to; i += step) t += fmt::format("      - '{}'\n", node_name(i));
  };
  group("节点选择", "select", {"自动选择", "故障转移", "香港节点", "日本节点", "美国节点", "新加坡节点", "DIRECT"}, 0,
        nodes, 1);
  group("自动选择", "url-test", {}, 0, nodes, 1);
  group("故障转移", "fallback", {}, 0, nodes, 1);
  const char* regions[] = {"香港节点", "日本节点", "美国节点", "新加坡节点"};
  for (int r = 0; r < 4; ++r) group(regions[r], "url-test", {}, r, nodes, 4);
  for (const char* svc : {"电报消息", "油管视频", "奈飞视频", "苹果服务", "微软服务", "漏网之鱼"})
    group(svc, "select", {"节点选择", "香港节点", "日本节点", "美国节点", "新加坡节点", "DIRECT"}, 0, 0, 1);
  t += "rules:\n";
  const char* targets[] = {"节点选择", "DIRECT", "油管视频", "电报消息", "REJECT"};
  const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
  for (int i = 0, n = nodes * 4; i < n; ++i) {
    const char* kind = kinds[i % 4];
    if (i % 4 == 3)
      t += fmt::format("  - {},10.{}.{}.0/24,{},no-resolve\n", kind, i / 256 % 256, i % 256, targets[i % 5]);
    else
      t += fmt::format("  - {},site{}.example.org,{}\n", kind, i, targets[i % 5]);
  }
  t += "  - GEOIP,CN,DIRECT\n  - MATCH,漏网之鱼\n";
  return t;
}

}  // namespace qv::bench
