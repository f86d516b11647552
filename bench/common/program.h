#pragma once
// The real program, headless, in a private world (its own install, data, XDG, HOME, TMPDIR and
// runtime folders), and a session that speaks to its page server as a page does: the launch ticket turned
// into the cookie, the invoke key read from the served page, calls on one kept-alive connection.
//
// The program is taken from QV_BENCH_RUNTIME_DIR when set (to measure another build side by side),
// else from the build's own runtime folder. It uses the fixed core ports: run benchmarks built on this
// alone, or in a private network namespace:  unshare -rn sh -c 'ip link set lo up && <bench>'
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace qv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline fs::path program_dir() {
  if (const char* d = ::getenv("QV_BENCH_RUNTIME_DIR"); d && *d) return d;
  return fs::path(QV_RUNTIME_DIR);
}

struct World {
  fs::path root;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto* d : {"install", "data", "xdg", "tmp", "home", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::copy_file(program_dir() / "quillvane", root / "install" / "quillvane");
    if (fs::exists(program_dir() / "quillvane-gtk.so"))
      fs::copy_file(program_dir() / "quillvane-gtk.so", root / "install" / "quillvane-gtk.so");
    if (fs::exists(program_dir() / "内核"))
      fs::copy(program_dir() / "内核", root / "install" / "内核", fs::copy_options::recursive);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "data"; }
};

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
inline long proc_status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}
inline double rss_mib(pid_t pid) { return proc_status_kib(pid, "VmRSS:") / 1024.0; }
// The anonymous part of it: heap and stacks, without the pages of the program's files and libraries.
inline double rss_anon_mib(pid_t pid) { return proc_status_kib(pid, "RssAnon:") / 1024.0; }
inline double peak_mib(pid_t pid) { return proc_status_kib(pid, "VmHWM:") / 1024.0; }
// Starts a new high-water mark from the present resident size.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User plus system CPU seconds the process has used.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Program {
 public:
  // display: the gtk host on that display; none: headless.
  explicit Program(const World& w, const std::string& display = "") : world_(w) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("QVANE_DATA_DIR", w.data().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (w.root / "xdg").c_str(), 1);
      ::setenv("HOME", (w.root / "home").c_str(), 1);
      ::setenv("TMPDIR", (w.root / "tmp").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (w.root / "run").c_str(), 1);
      ::setenv("QVANE_UI_PORT", "0", 1);
      std::string exe = (w.root / "install" / "quillvane").string();
      if (!display.empty()) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::execl(exe.c_str(), exe.c_str(), "--host=gtk", nullptr);
      } else {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(exe.c_str(), exe.c_str(), nullptr);
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The launch address the program prints ("" when it ends first): port and target.
  std::optional<std::pair<int, std::string>> address() {
    std::string got;
    char buf[512];
    std::regex url(R"(http://127\.0\.0\.1:(\d+)(/\S*qv_ticket=[0-9a-f]+))");
    std::smatch m;
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<size_t>(n));
      if (std::regex_search(got, m, url)) return std::make_pair(std::stoi(m[1]), m[2].str());
    }
  }

  // The controller's secret, once the program has written config.yaml.
  std::string controller_secret() const {
    std::ifstream in(world_.data() / "config.yaml");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("secret: ", 0) == 0) {
        std::string s = line.substr(8);  // single-quoted when it could read as a number
        if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
        return s;
      }
    return "";
  }

 private:
  const World& world_;
  pid_t pid_ = -1;
  int out_ = -1;
};

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the answer, or the error text
  double ms = 0;
  size_t wire_bytes = 0;  // the body as it came over the connection
};

class Session {
 public:
  // Redeems the launch ticket and loads the main page, as a window does.
  Session(int port, const std::string& target) : client_("127.0.0.1", port) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);  // as a browser's connections are
    client_.set_read_timeout(60, 0);
    client_.set_decompress(false);
    auto first = client_.Get(target);
    std::string c = first ? first->get_header_value("Set-Cookie") : "";
    cookie_ = c.substr(0, c.find(';'));
    auto page = client_.Get("/index.html", {{"Cookie", cookie_}});
    if (!page || page->status != 200) return;
    std::smatch key;
    if (std::regex_search(page->body, key, std::regex(R"re("key":"([0-9a-f]+)")re"))) key_ = key[1];
  }
  bool ready() const { return !key_.empty(); }

  // One call; accept_encoding as a browser would send it ("" asks for none). Timed up to the
  // answer's text: compressed answers are decoded inside the span, as a browser decodes them before
  // the page sees them; the JSON parse (the page's own) is not.
  Answer invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                const std::string& accept_encoding = "") {
    httplib::Headers h{{"Cookie", cookie_}, {"X-Qv-Key", key_}};
    h.emplace("Accept-Encoding", accept_encoding.empty() ? "identity" : accept_encoding);
    std::string body = nlohmann::json{{"cmd", cmd}, {"args", args}, {"window", "main"}}.dump();
    Answer a;
    auto t0 = Clock::now();
    auto r = client_.Post("/__qv/invoke", h, body, "application/json");
    if (!r) {
      a.value = "no answer: " + httplib::to_string(r.error());
      return a;
    }
    a.wire_bytes = r->body.size();
    std::string text = decoded(*r);
    a.ms = ms_since(t0);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.value("ok", false)) {
      a.ok = true;
      a.value = j["value"];
    } else {
      a.value = j.is_object() && j.contains("error") ? j["error"] : nlohmann::json(text.substr(0, 200));
    }
    return a;
  }

 private:
  static std::string decoded(const httplib::Response& r) {
    std::string enc = r.get_header_value("Content-Encoding");
    if (enc.empty()) return r.body;
    std::string out;
    std::unique_ptr<httplib::detail::decompressor> d;
    if (enc == "br") d = std::make_unique<httplib::detail::brotli_decompressor>();
    else if (enc == "gzip" || enc == "deflate") d = std::make_unique<httplib::detail::gzip_decompressor>();
    if (!d) return r.body;
    d->decompress(r.body.data(), r.body.size(), [&](const char* p, size_t n) {
      out.append(p, n);
      return true;
    });
    return out;
  }

  httplib::Client client_;
  std::string cookie_, key_;
};

// Polls until pred() holds or the limit passes; answers whether it held.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace qv::bench
