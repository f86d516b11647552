/*
 * Answers Windows command-line tools on Linux with text in their format. run_tool builds netstat,
 * tasklist and taskkill from live process and socket data, and taskkill really sends signals.
 * Other tools, and everything given to start_tool, are not run: simulated() logs the call to
 * tools.log and takes the answer from tools.json, both in the OS state folder. A lock keeps the
 * calls of this process from mixing in those two files.
 */
#include "os/tools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "os/cmdline.h"
#include "os/paths.h"
#include "os/posix/proc.h"

namespace qv::os {
namespace fs = std::filesystem;
namespace {

// socket inode -> owning PID, for the processes we may look into.
std::map<uint64_t, uint32_t> socket_owners() {
  std::map<uint64_t, uint32_t> owners;
  for (uint32_t pid : posix::proc_pids()) {
    fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process has ended or its descriptors may not be read; its sockets then show PID 0 in the
    // table.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      ssize_t n = ::readlink((fd_dir / f->d_name).c_str(), target, sizeof target - 1);
      // "." and ".." are directories, not links, so they drop out here.
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
      // A link reads like "socket:[48213]", which gives inode 48213; files and pipes do not match.
      // When several processes share a socket, emplace keeps the first PID found.
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) owners.emplace(inode, pid);
    }
    ::closedir(fds);
  }
  return owners;
}

// Takes the state number from the kernel's TCP table and gives the name netstat prints on Windows,
// for example 0x0A for a listening socket.
const char* windows_state(unsigned st) {
  switch (st) {
    case 0x01: return "ESTABLISHED";
    case 0x02: return "SYN_SENT";
    case 0x03: return "SYN_RECEIVED";
    case 0x04: return "FIN_WAIT_1";
    case 0x05: return "FIN_WAIT_2";
    case 0x06: return "TIME_WAIT";
    case 0x07: return "CLOSED";
    case 0x08: return "CLOSE_WAIT";
    case 0x09: return "LAST_ACK";
    case 0x0A: return "LISTENING";
    case 0x0B: return "CLOSING";
    default: return "UNKNOWN";
  }
}

// "0100007F:4E22" (IPv4) or 32 hex digits (IPv6), in the kernel's word order, to "a.b.c.d:p" / "[v6]:p".
std::string endpoint(const std::string& hex, bool v6) {
  auto colon = hex.find(':');
  if (colon == std::string::npos) return "?";
  // The port is already in plain number order: 4E22 is 20002.
  unsigned port = std::stoul(hex.substr(colon + 1), nullptr, 16);
  std::string addr = hex.substr(0, colon);
  char text[INET6_ADDRSTRLEN] = "?";
  if (!v6 && addr.size() == 8) {
    in_addr a{};
    // The kernel prints the address bytes as one machine-order integer, so storing the parsed
    // number restores them. On a little-endian machine 0100007F lies in memory as 7F 00 00 01,
    // which is 127.0.0.1.
    a.s_addr = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (v6 && addr.size() == 32) {
    in6_addr a{};
    for (int w = 0; w < 4; ++w) {
      // IPv6 is four such integers, each restored by itself. For ::1 the last group reads 01000000
      // and lands as 00 00 00 01.
      uint32_t word = static_cast<uint32_t>(std::stoul(addr.substr(w * 8, 8), nullptr, 16));
      std::memcpy(&a.s6_addr[w * 4], &word, 4);
    }
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return "?";
}

// Adds one row for each socket in the kernel table. A file that cannot be opened adds none, as on
// a machine without IPv6.
void append_table(std::string& out, const char* file, bool v6, const std::map<uint64_t, uint32_t>& owners) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string slot, local, remote, state_hex, queues, timer, retr, uid, timeout;
    unsigned long long inode = 0;
    // The owner is found through the inode in the tenth column, so the nine before it must be read
    // even where they are unused. The queue pair and the timer pair are joined by colons and count
    // as one column each.
    if (!(ss >> slot >> local >> remote >> state_hex >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    unsigned st = static_cast<unsigned>(std::stoul(state_hex, nullptr, 16));
    auto it = owners.find(inode);
    // Inode 0 belongs to sockets no process holds any more, such as those in TIME_WAIT.
    uint32_t pid = (inode != 0 && it != owners.end()) ? it->second : 0;
    // Each column ends with a blank even when an IPv6 address overfills it, so fields never run together.
    char row[256];
    std::snprintf(row, sizeof row, "  %-7s%-22s %-22s %-15s %u\r\n", "TCP", endpoint(local, v6).c_str(),
                  endpoint(remote, v6).c_str(), windows_state(st), pid);
    out += row;
  }
}

Captured ok(std::string out, int code = 0) { return Captured{code, std::move(out), {}}; }

std::string with_thousands(uint64_t v) {
  std::string s = std::to_string(v);
  // Works from the right so that earlier commas do not shift later positions: 1234567 becomes
  // 1234,567 and then 1,234,567. Stopping above 0 keeps 123 from getting a leading comma.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

// tasklist [/FI "PID eq N" | /FI "IMAGENAME eq X"] [/FO CSV] [/NH]
Captured tasklist(const std::vector<std::string>& args) {
  std::optional<uint32_t> want_pid;
  std::optional<std::string> want_image;
  bool header = true, csv = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = ascii_lower(args[i]);
    if (a == "/nh") header = false;
    else if (a == "/fo" && i + 1 < args.size()) csv = ascii_lower(args[++i]) == "csv";
    else if (a == "/fi" && i + 1 < args.size()) {
      auto parts = split(args[++i], ' ');
      if (parts.size() >= 3 && iequals_ascii(parts[1], "eq")) {
        std::string value = parts[2];
        // Puts an image name containing blanks back together after the split.
        for (size_t k = 3; k < parts.size(); ++k) value += " " + parts[k];
        if (iequals_ascii(parts[0], "pid")) {
          if (auto n = parse_u64(value)) want_pid = static_cast<uint32_t>(*n);
          else want_pid = 0;
        } else if (iequals_ascii(parts[0], "imagename")) {
          want_image = ascii_lower(value);
        }
      }
    }
  }
  std::string out;
  int rows = 0;
  for (auto& p : list_processes()) {
    if (want_pid && p.pid != *want_pid) continue;
    if (want_image && ascii_lower(p.name) != *want_image) continue;
    // Memory that cannot be read, for instance because the process has just ended, shows as 0 K.
    uint64_t kb = process_resident_bytes(p.pid).value_or(0) / 1024;
    // The header waits for the first match, so an empty result never carries one.
    if (rows == 0 && header)
      out += csv ? "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
                 : "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
                   "========================= ======== ================ =========== ============\r\n";
    if (csv) {
      out += "\"" + p.name + "\",\"" + std::to_string(p.pid) + "\",\"Console\",\"1\",\"" + with_thousands(kb) + " K\"\r\n";
    } else {
      char row[256];
      // Long names are cut to 25 characters to keep the columns in line.
      std::snprintf(row, sizeof row, "%-25.25s %8u %-16s %11d %10s K\r\n", p.name.c_str(), p.pid, "Console", 1,
                    with_thousands(kb).c_str());
      out += row;
    }
    ++rows;
  }
  if (rows == 0) out = "INFO: No tasks are running which match the specified criteria.\r\n";
  return ok(out);
}

// taskkill [/F] [/T] (/PID n | /IM name)...
Captured taskkill(const std::vector<std::string>& args) {
  bool force = false;
  std::vector<std::string> pids, images;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = ascii_lower(args[i]);
    if (a == "/f") force = true;
    else if (a == "/pid" && i + 1 < args.size()) pids.push_back(args[++i]);
    else if (a == "/im" && i + 1 < args.size()) images.push_back(args[++i]);
  }
  int sig = force ? SIGKILL : SIGTERM;
  std::string out, err;
  int code = 0;
  auto kill_one = [&](uint32_t pid, const std::string& label) {
    // Success means the signal was delivered. SIGTERM, used without /F, can still be handled or
    // delayed by the process.
    if (::kill(static_cast<pid_t>(pid), sig) == 0) {
      out += label.empty() ? "SUCCESS: The process with PID " + std::to_string(pid) + " has been terminated.\r\n"
                           : "SUCCESS: The process \"" + label + "\" with PID " + std::to_string(pid) +
                                 " has been terminated.\r\n";
    } else if (errno == ESRCH) {
      err += "ERROR: The process \"" + std::to_string(pid) + "\" not found.\r\n";
      code = 128;
    } else {
      err += "ERROR: The process with PID " + std::to_string(pid) +
             " could not be terminated.\r\nReason: Access is denied.\r\n";
      if (code == 0) code = 1;
    }
  };
  for (auto& p : pids) {
    auto n = parse_u64(p);
    // Zero must not reach kill(), where it stands for the caller's whole process group.
    if (!n || *n == 0 || *n > 0xFFFFFFFFull) {
      err += "ERROR: The process \"" + p + "\" not found.\r\n";
      code = 128;
      continue;
    }
    kill_one(static_cast<uint32_t>(*n), "");
  }
  // One name may match several processes, and each gets the signal. This process is passed over,
  // so when it is the only match the name is reported as not found.
  for (auto& img : images) {
    bool any = false;
    for (auto& p : list_processes())
      if (iequals_ascii(p.name, img) && p.pid != current_pid()) {
        any = true;
        kill_one(p.pid, p.name);
      }
    if (!any) {
      err += "ERROR: The process \"" + img + "\" not found.\r\n";
      code = 128;
    }
  }
  return Captured{code, out, err};
}

// Held for the whole of simulated(): two threads must not take the same scripted answer or
// overwrite each other's shortened list.
std::mutex sim_lock;

// A started tool's line also holds the Windows command line it would be started with.
expected<Captured, std::string> simulated(std::string_view tool, const std::vector<std::string>& args,
                                          bool started = false) {
  std::lock_guard g(sim_lock);
  fs::path dir = os_state_dir();
  {
    // Logged before the answer is looked up, so a call that fails as missing is on record too.
    json line{{"tool", std::string(tool)}, {"args", args}};
    if (started) line["cmdline"] = windows_command_line(tool, args);
    std::ofstream log(dir / "tools.log", std::ios::app);
    log << json_compact(line) << '\n';
  }
  std::ifstream in(dir / "tools.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  json state = json_parse_or_discarded(ss.str());
  // No tools.json, or one that does not parse to an object, makes each tool succeed with exit code
  // 0 and no output. A tool without an entry gets the same.
  if (!state.is_object()) return Captured{};
  // A tool started by its full path answers under its file name.
  auto it = state.find(ascii_lower(path_text(u8path(tool).filename())));
  if (it == state.end()) return Captured{};
  json answer = *it;
  if (answer.is_array()) {
    if (answer.empty()) return Captured{};
    // A script of answers, one per run; the last one stays.
    json first = answer.front();
    // With [A, B] the first run answers A and leaves [B] in the file; later runs answer B and
    // write nothing.
    if (answer.size() > 1) {
      it->erase(0);
      // The temporary stream is flushed and closed at the end of this statement, so the next call
      // reads the shortened list.
      std::ofstream(dir / "tools.json", std::ios::binary | std::ios::trunc) << json_pretty(state);
    }
    answer = std::move(first);
  }
  if (!answer.is_object()) return Captured{};
  if (answer.value("missing", false)) return unexpected("cannot start " + std::string(tool) + ": No such file or directory");
  // Members left out fall back to exit code 0 and empty text.
  return Captured{answer.value("exit", 0), answer.value("out", std::string()), answer.value("err", std::string())};
}

}  // namespace

std::string netstat_tcp_text() {
  // Owners are collected once for both tables. A socket opened after this point may appear with
  // PID 0.
  auto owners = socket_owners();
  std::string out =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
  append_table(out, "/proc/net/tcp", false, owners);
  append_table(out, "/proc/net/tcp6", true, owners);
  return out;
}

// The whole tool text is compared, ignoring case, so a tool given by its full path is not answered
// from live data but goes to simulated().
expected<Captured, std::string> run_tool(std::string_view tool, const std::vector<std::string>& args) {
  std::string t = ascii_lower(tool);
  if (t == "netstat" || t == "netstat.exe") return ok(netstat_tcp_text());
  if (t == "tasklist" || t == "tasklist.exe") return tasklist(args);
  if (t == "taskkill" || t == "taskkill.exe") return taskkill(args);
  return simulated(tool, args);
}

// Only an answer marked missing is an error. The scripted exit code and output are dropped, as
// nobody waits for a started tool.
expected<void, std::string> start_tool(std::string_view tool, const std::vector<std::string>& args) {
  if (auto r = simulated(tool, args, true); !r) return unexpected(r.error());
  return {};
}

}  // namespace qv::os
