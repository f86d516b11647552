/*
 * Keeps the core's transfer rates and totals in atomics by following the controller's /traffic
 * stream. traffic_monitor opens the stream while the core is alive, read_stream cuts the data into
 * lines, and apply_traffic_line stores the counters that get_traffic hands out. They are stored
 * one after another, so a reader may see values of two neighbouring lines.
 */
#include "core/traffic.h"

#include <thread>

#include "common/text.h"
#include "core/controller.h"
#include "core/core_process.h"

namespace qv::core {
using namespace std::chrono_literals;

std::atomic<uint64_t> TRAFFIC_UP{0};
std::atomic<uint64_t> TRAFFIC_DOWN{0};
std::atomic<uint64_t> TRAFFIC_UP_TOTAL{0};
std::atomic<uint64_t> TRAFFIC_DOWN_TOTAL{0};
std::atomic<uint64_t> PROXY_ON_UP_BASE{0};
std::atomic<uint64_t> PROXY_ON_DOWN_BASE{0};

namespace {

constexpr size_t kMaxLine = 1 << 20;

uint64_t counter(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

void zero_rates() {
  TRAFFIC_UP = 0;
  TRAFFIC_DOWN = 0;
}

void take_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  apply_traffic_line(line);
}

// One stream, for as long as the core keeps sending.
void read_stream() {
  os::http::Request req = controller_http_request(os::http::Method::get, "/traffic");
  req.connect_timeout = 2s;
  req.read_timeout = 6s;
  std::string pending;
  req.on_data = [&](std::string_view chunk) {
    // A chunk may end inside a line: after "A\nB" line A is applied and "B" waits in pending for
    // the rest.
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!valid_utf8(line)) return false;
      take_line(line);
    }
    pending.erase(0, start);
    // A stream that never ends its line is of no use; drop it rather than grow without end.
    return pending.size() <= kMaxLine;
  };
  // The last line may end with the data rather than a line feed.
  if (os::http::request(req) && !pending.empty() && valid_utf8(pending)) take_line(pending);
}

}  // namespace

void apply_traffic_line(std::string_view line) {
  json v = json_parse_or_discarded(line);
  // Broken JSON leaves the counters as they were, while valid JSON that is not an object sets them
  // to 0.
  if (v.is_discarded()) return;
  bool obj = v.is_object();
  TRAFFIC_UP = obj ? counter(v, "up") : 0;
  TRAFFIC_DOWN = obj ? counter(v, "down") : 0;
  TRAFFIC_UP_TOTAL = obj ? counter(v, "upTotal") : 0;
  TRAFFIC_DOWN_TOTAL = obj ? counter(v, "downTotal") : 0;
}

void traffic_monitor() {
  for (;;) {
    if (core_alive()) read_stream();
    // Once the stream has ended the last rates would stay on show; the totals keep their last
    // values.
    zero_rates();
    std::this_thread::sleep_for(1s);
  }
}

json get_traffic() {
  uint64_t up = TRAFFIC_UP, down = TRAFFIC_DOWN, up_total = TRAFFIC_UP_TOTAL, down_total = TRAFFIC_DOWN_TOTAL;
  uint64_t up_base = PROXY_ON_UP_BASE, down_base = PROXY_ON_DOWN_BASE;
  // After a core restart the total can lie below its base: 500 against 2000 gives 0, not a wrapped
  // unsigned number.
  return json::array({up, down, up_total, down_total, up_total > up_base ? up_total - up_base : 0,
                      down_total > down_base ? down_total - down_base : 0});
}

}  // namespace qv::core
