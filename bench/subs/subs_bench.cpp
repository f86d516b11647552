// Parse + count + re-emit of a large subscription (5,000 nodes, 20,000 rules): our tree over libyaml
// against yaml-cpp on the same text. Throughput is bytes of input per second; peak_MiB is the extra
// resident memory one parse + count + emit needs, measured once in a forked child.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <string>

#include "common/yaml.h"
#include "peak_memory.h"
#include "subs/content.h"

namespace {

// Times two YAML libraries on one generated subscription, so their rates compare directly. The
// text is built on the first call, then kept and shared by both benchmarks. Each contender parses
// it, counts its nodes and emits it again, returning a size, or 0 when a check fails. The shared
// runner tries the contender once, times it in the loop, and measures its memory last.
const std::string& subscription() {
  static const std::string text = [] {
    std::string t = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
    t += "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - https://dns.example/dns-query\n";
    t += "proxies:\n";
    const char* types[] = {"vless", "vmess", "trojan", "ss", "hysteria2"};
    // Style alternates with i and the type repeats every five, so each type occurs in both styles:
    // vless is a flow mapping at i = 0 and a block mapping at i = 5.
    for (int i = 0; i < 5000; ++i) {
      std::string n = std::to_string(i);
      std::string type = types[i % 5];
      if (i % 2 == 0) {
        t += "  - {name: '香港 " + n + " 高速', type: " + type + ", server: n" + n +
             ".example.com, port: " + std::to_string(10000 + i) + ", uuid: 3f1c2a9e-" + n +
             "-4b7d-9e21-5a6c7d8e9f00, udp: true, tls: true" + ", skip-cert-verify: false, servername: sni" +
             n + ".example.com, network: ws, ws-opts: {path: /p" + n +
             ", headers: {Host: cdn.example.com}}}\n";
      } else {
        t += "  - name: 日本 " + n + "\n    type: " + type + "\n    server: 203.0.113." +
             std::to_string(i % 250) + "\n    port: 443\n    password: \"pw-" + n +
             "\"\n    cipher: aes-128-gcm\n    udp: true\n    sni: jp" + n +
             ".example.net\n    alpn:\n      - h2\n      - http/1.1\n    up: 50.5\n";
      }
    }
    t += "proxy-groups:\n";
    const char* groups[] = {"节点选择", "自动选择", "故障转移", "香港", "日本"};
    for (const char* g : groups) {
      t += std::string("  - name: ") + g +
           "\n    type: select\n    url: http://www.gstatic.com/generate_204\n" +
           "    interval: 300\n    proxies:\n";
      // Names must match the proxies above: 2 gives "香港 2 高速", 3 gives "日本 3".
      for (int i = 0; i < 5000; ++i)
        t += "      - " +
             std::string(i % 2 == 0 ? "香港 " + std::to_string(i) + " 高速" : "日本 " + std::to_string(i)) +
             "\n";
    }
    t += "rules:\n";
    // Multiples of three go to DIRECT, 6,667 of the 20,000; the rest name the first group.
    for (int i = 0; i < 20000; ++i)
      t += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.org," + (i % 3 ? "节点选择" : "DIRECT") +
           "\n";
    t += "  - MATCH,节点选择\n";
    return t;
  }();
  return text;
}

// The emitted size is part of the result, so a successful pass is never 0.
size_t ours_once(const std::string& text) {
  auto doc = qv::parse_yaml(text);
  if (!doc) return 0;
  auto counts = qv::subs::count_nodes_and_groups(*doc);
  auto out = qv::emit_yaml(*doc);
  if (counts.nodes != 5000 || !out) return 0;
  return counts.groups + out->size();
}

size_t yaml_cpp_once(const std::string& text) {
  YAML::Node doc = YAML::Load(text);
  size_t nodes = 0;
  for (const auto& p : doc["proxies"]) {
    YAML::Node type = p["type"];
    std::string t = type && type.IsScalar() ? type.as<std::string>() : "";
    // A node without a scalar type has an empty t and still counts.
    if (t != "direct" && t != "reject" && t != "compatible") ++nodes;
  }
  size_t groups = doc["proxy-groups"].size();
  YAML::Emitter out;
  out << doc;
  if (nodes != 5000) return 0;
  return groups + out.size();
}

template <size_t (*Once)(const std::string&)>
void run(benchmark::State& state) {
  const std::string& text = subscription();
  // This untimed pass also builds the text before the loop starts.
  if (Once(text) == 0) return state.SkipWithError("the generated subscription did not parse");
  for (auto _ : state) benchmark::DoNotOptimize(Once(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MiB"] = text.size() / 1048576.0;
  // The forked child inherits the finished text, so it belongs to the baseline and not to the
  // peak. A failed measurement shows as -1.
  state.counters["peak_MiB"] = qv::bench::peak_mib([&] { benchmark::DoNotOptimize(Once(text)); });
}

void BM_Subscription_Quillvane(benchmark::State& state) { run<ours_once>(state); }
void BM_Subscription_YamlCpp(benchmark::State& state) { run<yaml_cpp_once>(state); }

}  // namespace

BENCHMARK(BM_Subscription_Quillvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Subscription_YamlCpp)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
