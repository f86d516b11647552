#pragma once
// Whether a landing node works: a raw SOCKS5 exchange that names the first step that fails, a test
// through the HTTP client, the exit address through the running core, a TCP probe, a three-try
// health check, a test of every node, and the self-check thread that logs the current landing's state.
// Every test ends by asking the exit-IP line service, through the path under test, for the address
// the request came from. Credentials never appear in an answer or a log line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/json.h"

namespace qv::subs {

struct ChainTestResult {
  std::string message;
  bool ok = false;
  uint64_t ms = 0;  // from the start to the moment the result was decided
};

struct Socks5Limits {
  std::chrono::milliseconds connect{6000};
  std::chrono::milliseconds io{8000};          // each read and each write
  std::chrono::milliseconds answer{20000};     // the whole read of the HTTP answer
  size_t answer_bytes = 64 * 1024;             // at most this much of it is kept
};

// SOCKS5 with user and password (RFC 1928, 1929) to server:port, CONNECT to the line service's host
// on port 80, and one GET of the exit-IP line through it.
ChainTestResult socks5_chain_test(const std::string& server, uint16_t port, const std::string& username,
                                  const std::string& password, const Socks5Limits& limits = {});

// Command bodies.
expected<std::string, std::string> test_landing_proxy(const std::string& server, const std::string& port,
                                                      const std::optional<std::string>& username,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<std::string>& protocol);
// The exit address through the core's mixed port, compared with expected.
ChainTestResult check_exit_ip_via_core(const std::string& expected);
json landing_check();
json landing_test_all();
json landing_probe_job(const std::string& id);
json landing_health_job(const std::string& id);

// One round of the self-check: while the core runs and the landing is on, checks the current node
// and logs the outcome. Changes nothing.
void landing_self_check_once();
// Thread body, never returns: the first round 30 s after start, then every 240 s.
void landing_self_check();

}  // namespace qv::subs
