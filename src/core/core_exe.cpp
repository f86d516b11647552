/*
 * Finds the core's executable on disk and turns netstat's printed table into the PIDs that listen
 * on a port. The core search starts from the running program's folder and gives up when that
 * folder is unknown; the driver check reuses its result, so wintun.dll is looked for beside the
 * core that was found. The netstat part is a thin call of the tool in front of a parser that works
 * on text alone.
 */
#include "core/core_exe.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/tools.h"
#include "shell/files.h"

namespace qv::core {
namespace fs = std::filesystem;
namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The running program's folder; empty when it cannot be told.
fs::path program_dir() {
  fs::path exe = os::executable_path();
  return exe.empty() ? fs::path() : exe.parent_path();
}

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string core_exe_name() { return os::executable_file_name("mihomo"); }

std::optional<fs::path> find_core_exe() {
  fs::path prog = program_dir();
  if (prog.empty()) return std::nullopt;
  const std::string exe = core_exe_name();
  const fs::path core_folder = os::u8path("内核");
  std::vector<fs::path> candidates = {prog / core_folder / exe, shell::data_dir() / "runtime" / exe, prog / exe};
  fs::path up = prog;
  for (int i = 0; i < 3; ++i) {
    up /= "..";
    candidates.push_back(up / core_folder / exe);
  }
  for (auto& c : candidates) {
    if (!file_exists(c)) continue;
    std::error_code ec;
    fs::path canon = fs::canonical(c, ec);
    // When the path cannot be resolved, the ".." parts are still removed, but only textually,
    // without following links.
    return ec ? c.lexically_normal() : canon;
  }
  return std::nullopt;
}

bool wintun_available() {
  std::vector<fs::path> places;
  if (auto exe = find_core_exe()) places.push_back(exe->parent_path());
  if (fs::path prog = program_dir(); !prog.empty()) places.push_back(prog);
  places.push_back(os::system_library_dir());
  return std::any_of(places.begin(), places.end(), [](auto& p) { return file_exists(p / "wintun.dll"); });
}

std::string process_image_name(uint32_t pid) {
  auto p = os::process_image_path(pid);
  return p ? os::path_text(*p) : "";
}

std::vector<uint32_t> parse_netstat_listening(uint16_t port) {
  // Without "-p TCP": Windows lists IPv6 sockets under another protocol name, and the parser skips
  // UDP lines anyway (they have no state column).
  auto out = os::run_tool("netstat", {"-ano"});
  if (!out) return {};
  return parse_netstat_listening_text(out->out, port);
}

std::vector<uint32_t> parse_netstat_listening_text(std::string_view raw, uint16_t port) {
  std::string text = utf8_lossy(raw);
  const std::string suffix = ":" + std::to_string(port);
  std::vector<uint32_t> pids;
  for (auto& line : split(text, '\n')) {
    auto f = fields_of(line);
    // A listening line reads protocol, local address, foreign address, state, PID; headings and
    // shorter lines fail this test.
    if (f.size() < 5 || !iequals_ascii(f[3], "LISTENING")) continue;
    const std::string& local = f[1];
    if (local.size() < suffix.size() || local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    auto pid = parse_u64(f[4]);
    if (!pid || *pid == 0 || *pid > 0xFFFFFFFFull) continue;
    pids.push_back(static_cast<uint32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  // unique drops only neighbours, hence the sort first; a process listening on both IPv4 and IPv6
  // is then listed once.
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace qv::core
