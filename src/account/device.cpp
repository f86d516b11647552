/*
 * Identifies this installation to the account service. The lookup takes the first usable id among
 * the device file, the sign-in file and a hash of a fresh seed, then writes an id from the latter
 * two to the device file, so that later calls normally end at the first step.
 */
#include "account/device.h"

#include <fmt/format.h>

#include "auth/api.h"
#include "auth/auth_file.h"
#include "os/paths.h"
#include "shell/files.h"

namespace qv::account {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;

uint64_t fnv1a(std::string_view bytes, uint64_t h) {
  // Multiplication wraps modulo 2^64, and an empty seed returns h unchanged.
  for (unsigned char b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}

// The member device_id when it is a string of at least 8 bytes.
std::optional<std::string> usable_id(const json& v) {
  if (!v.is_object() || !v.contains("device_id") || !v["device_id"].is_string()) return std::nullopt;
  std::string id = v["device_id"].get<std::string>();
  if (id.size() < 8) return std::nullopt;
  return id;
}

void write_device_file(const std::string& id) {
  (void)shell::write_file_atomic(device_file_path(), json_compact(json{{"device_id", id}}));
}

std::string device_id() {
  auto text = shell::read_file(device_file_path());
  // A missing file gives a null value and unparsable text a discarded one; neither is an object,
  // so usable_id refuses both and the search goes on.
  if (auto id = usable_id(text ? json_parse_or_discarded(*text) : json())) return *id;
  std::optional<std::string> id = usable_id(load_auth_file());
  if (!id) {
    std::string seed = fmt::format("{}|{}|{}", os::env_text("COMPUTERNAME").value_or(""),
                                   os::env_text("USERNAME").value_or(""), shell::now_millis());
    id = device_id_from(seed);
  }
  // A failed write is ignored: this call still has its id.
  write_device_file(*id);
  return *id;
}

}  // namespace

fs::path device_file_path() { return shell::data_dir() / "device.json"; }

std::string device_id_from(std::string_view seed) {
  uint64_t h1 = fnv1a(seed, kFnvOffset);
  uint64_t h2 = fnv1a(seed, h1 ^ 0x9e3779b97f4a7c15ull);
  return fmt::format("{:016x}{:016x}", h1, h2);
}

std::string device_name() {
  return fmt::format("{} · QuillvaneClash", os::env_text("COMPUTERNAME").value_or("Windows"));
}

expected<json, std::string> device_report() {
  if (load_token().empty()) return unexpected(std::string("UNAUTHORIZED|未登录"));
  return api_post("/device/report", {{"device_id", device_id()}, {"name", device_name()}}, true);
}

}  // namespace qv::account
