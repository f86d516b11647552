#pragma once
// A generated subscription of the size heavy users carry: N socks5 nodes, a select group and a
// url-test group over all of them, four region groups over a quarter each, and R domain rules
// ending in MATCH through the select group. Plus the stores that make it the active subscription
// with a landing node, in a private data directory.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::bench {

inline std::string big_subscription(int nodes, int rules) {
  std::string s = "proxies:\n";
  for (int i = 0; i < nodes; ++i)
    s += fmt::format("  - {{name: \"节点 {:04d}\", type: socks5, server: 10.{}.{}.{}, port: {}, udp: true}}\n", i,
                     i / 65536 % 256, i / 256 % 256, i % 256, 1080 + i % 1000);
  s += "proxy-groups:\n";
  auto group = [&](const std::string& name, const char* type, int from, int to) {
    s += fmt::format("  - name: {}\n    type: {}\n    proxies:\n", name, type);
    for (int i = from; i < to; ++i) s += fmt::format("      - \"节点 {:04d}\"\n", i);
  };
  group("Proxy", "select", 0, nodes);
  group("Auto", "url-test", 0, nodes);
  for (int r = 0; r < 4; ++r) group(fmt::format("Region{}", r), "select", r * nodes / 4, (r + 1) * nodes / 4);
  s += "rules:\n";
  const char* targets[] = {"Proxy", "DIRECT", "Auto", "Region1"};
  for (int i = 0; i < rules - 1; ++i)
    s += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,{}\n", i, targets[i % 4]);
  s += "  - MATCH,Proxy\n";
  return s;
}

// A fresh data directory holding the subscription text as the active one and an enabled landing node.
inline std::filesystem::path big_world(const std::string& tag, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-bench-" + tag);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "subs");
  ::setenv("QVANE_DATA_DIR", dir.c_str(), 1);
  std::ofstream(dir / "subs" / "big.yaml") << text;
  subs::SubIndex index;
  index.active = "big";
  subs::Sub sub;
  sub.id = "big";
  sub.name = "big";
  index.items.push_back(sub);
  subs::save_sub_index(subs::sub_index_path(), index);
  subs::LandingItem item;
  item.id = "l1";
  item.name = "家宽";
  item.server = "127.0.0.3";
  item.port = "1080";
  item.username = "u";
  item.password = "p";
  subs::save_landing_store(subs::landing_store_path(), subs::LandingStore{true, "l1", {item}});
  return dir;
}

}  // namespace qv::bench
