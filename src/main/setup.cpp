/*
 * Runs the start-up sequence and holds the small decisions it depends on: which layout the
 * settings ask for and whether a saved window geometry is usable. Settings and window.json are
 * read as untyped JSON, and anything missing or of the wrong type falls back to a default instead
 * of failing the start. Only a failure to create the main window or the tray icon aborts
 * setup_app; a busy port or a core that does not start is left to the log.
 */
#include "main/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "account/update_install.h"
#include "core/config.h"
#include "core/core_process.h"
#include "core/sysproxy.h"
#include "host/app_config.h"
#include "host/host.h"
#include "host/ui_loop.h"
#include "host/window.h"
#include "os/net.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace qv::app {

namespace {

constexpr ModeLayout kFull{"index.html", 1080, 780, 900, 620};
constexpr ModeLayout kSimple{"simple/index.html", 480, 680, 420, 600};

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> json_i64(const json& v) {
  // The unsigned test comes first because the JSON library also counts unsigned values as
  // integers. Without the bound, 9223372036854775808 would turn into a negative number; here it
  // gives none.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// A JSON integer from 0 up.
std::optional<uint64_t> json_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Reached by values stored as signed: 5 is accepted, -1 gives none.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

const ModeLayout& mode_layout(UiMode mode) { return mode == UiMode::simple ? kSimple : kFull; }

// The mode and the logged text can differ: "Simple" selects the full layout but is logged as
// "Simple", while a number or a missing key gives full and "full".
ModeChoice choose_ui_mode(const json& settings) {
  const json* v = nullptr;
  if (settings.is_object()) {
    auto it = settings.find("ui_mode");
    if (it != settings.end() && it->is_string()) v = &*it;
  }
  if (!v) return {UiMode::full, "full"};
  std::string text = v->get<std::string>();
  return {text == "simple" ? UiMode::simple : UiMode::full, text};
}

std::optional<WindowGeometry> parse_window_geometry(std::string_view text) {
  json v = json_parse_or_discarded(text);
  if (!v.is_object()) return std::nullopt;
  auto member = [&](const char* k) -> const json& {
    // Static, because member returns a reference that must outlive the call. A null value is no
    // integer, so a missing key fails the checks below like a wrong type does.
    static const json none;
    auto it = v.find(k);
    return it == v.end() ? none : *it;
  };
  auto x = json_i64(member("x")), y = json_i64(member("y"));
  auto w = json_u64(member("w")), h = json_u64(member("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  auto in_range = [](int64_t p) { return p >= -3000 && p <= 9000; };
  // Both position bounds are inclusive and sizes have only a lower one: x -3000 with w 400 passes,
  // x 9001 or w 399 rejects the whole geometry, so position and size are never mixed from two
  // sources.
  if (!in_range(*x) || !in_range(*y) || *w < 400 || *h < 300) return std::nullopt;
  return WindowGeometry{*x, *y, *w, *h};
}

void resize_for_ui_mode(UiMode mode) {
  const ModeLayout& m = mode_layout(mode);
  shell::make_main_frameless(m.width, m.height);
  shell::prepare_panel();
}

expected<void, std::string> setup_app() {
  shell::append_app_log("[heal] 启动自愈：检查系统代理与遗留内核");
  // Leftover cores are ended before the proxy settings are put right, and both happen before this
  // run starts a core of its own.
  core::kill_leftover_cores(0);
  core::restore_system_proxy();
  core::heal_system_proxy();

  shell::open_run_log();
  shell::append_app_log("[boot] 应用启动");

  account::install_pending_update();

  ModeChoice mode = choose_ui_mode(shell::load_settings());
  shell::append_app_log(fmt::format("[ui] 界面模式 = {}", mode.logged));
  const ModeLayout& layout = mode_layout(mode.mode);

  std::optional<WindowGeometry> saved;
  // A missing or unreadable file and a rejected geometry both leave saved empty, which leads to
  // the centred default size below.
  if (auto text = shell::read_file(shell::window_json_path())) saved = parse_window_geometry(*text);

  host::WindowSpec main;
  main.label = "main";
  main.url = layout.page;
  main.title = std::string(host::kProductName);
  main.decorations = false;
  main.resizable = true;
  // A silent start leaves the window hidden until the tray or a second start shows it.
  main.visible = !shell::get_bool_setting("silent_start");
  main.focus = true;
  main.min_width = layout.min_width;
  main.min_height = layout.min_height;
  if (saved) {
    main.width = static_cast<double>(saved->w);
    main.height = static_cast<double>(saved->h);
    main.x = static_cast<double>(saved->x);
    main.y = static_cast<double>(saved->y);
  } else {
    main.width = layout.width;
    main.height = layout.height;
    main.center = true;
  }
  if (auto ok = host::create_window(main); !ok) return ok;
  shell::append_app_log(fmt::format("[ui] 主窗已创建：{} {}×{}", layout.page, static_cast<uint64_t>(main.width),
                                    static_cast<uint64_t>(main.height)));

  // The wait runs on its own thread so the UI thread is not held up, and the resize is posted back
  // to it. The mode is captured by value because setup_app has normally returned by then.
  shell::spawn_detached("ui_mode_resize_later", [m = mode.mode] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    host::post_to_ui([m] { resize_for_ui_mode(m); });
  });

  host::TraySpec tray{"main", std::string(host::kProductName), host::app_config().default_icon, false};
  if (auto ok = host::create_tray_icon(tray, on_tray_icon_event); !ok) return ok;

  // The web view's form autofill and password autosave: the pages run in a browser here, which
  // the program has no settings interface to.

  bool free = os::can_bind_tcp("127.0.0.1", kMixedPort);
  // Tested before start_core, so that this run's own core cannot be what holds the port. A
  // conflict is only recorded and logged; the start goes on.
  MIXED_PORT_CONFLICT = !free;
  if (!free) shell::append_app_log(fmt::format("[端口] {} 已被占用，内核可能起不来", kMixedPort));

  // Both log their own outcome.
  (void)core::build_core_config();
  (void)core::start_core();
  return {};
}

}  // namespace qv::app
