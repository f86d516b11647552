#include "host/win32/win_host.h"

#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "host/desktop.h"
#include "host/host.h"
#include "host/tray.h"
#include "host/ui_loop.h"
#include "host/window.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/files.h"
#include "shell/log.h"

namespace qv::host {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kAddIcon = WM_APP + 2;
constexpr int kProgramIcon = 32512;

// Everything here is touched on the host's own thread, which owns the icons' window.
struct Host {
  PageServer* server = nullptr;
  HWND hwnd = nullptr;
  DWORD thread_id = 0;
  UINT taskbar_created = 0;
  std::mutex lock;                    // guards icons, for the exit clean-up on another thread
  std::map<UINT, TraySpec> icons;     // by the Shell's icon id
  UINT next_id = 1;
  // When each window's page was last handed to a browser, and how many loads it had seen then.
  struct Opened {
    std::chrono::steady_clock::time_point at;
    int loads = 0;
  };
  std::mutex pages_lock;
  std::map<std::string, Opened> opened;
};
Host* HOST = nullptr;

std::wstring wide(const std::string& utf8) { return os::u8path(utf8).wstring(); }

HICON program_icon(int size) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON,
                                         size, size, LR_DEFAULTCOLOR | LR_SHARED));
}

NOTIFYICONDATAW icon_data(UINT id) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = HOST->hwnd;
  nid.uID = id;
  return nid;
}

bool add_icon(UINT id, const TraySpec& spec) {
  NOTIFYICONDATAW nid = icon_data(id);
  nid.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON | NIF_SHOWTIP;
  nid.uCallbackMessage = kTrayMessage;
  int size = ::GetSystemMetrics(SM_CXSMICON);
  nid.hIcon = program_icon(size > 0 ? size : 16);
  std::wstring tip = wide(spec.tooltip);
  wcsncpy_s(nid.szTip, ARRAYSIZE(nid.szTip), tip.c_str(), _TRUNCATE);
  if (!::Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  nid.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
  return true;
}

void remove_icons() {
  if (!HOST) return;
  std::lock_guard g(HOST->lock);
  for (auto& [id, spec] : HOST->icons) {
    NOTIFYICONDATAW nid = icon_data(id);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
  }
}

// The icon's rectangle as the Shell reports it, in physical pixels.
TrayRect icon_rect(UINT id) {
  NOTIFYICONIDENTIFIER nii{};
  nii.cbSize = sizeof nii;
  nii.hWnd = HOST->hwnd;
  nii.uID = id;
  RECT r{};
  TrayRect out;
  if (::Shell_NotifyIconGetRect(&nii, &r) == S_OK)
    out = {double(r.left), double(r.top), double(r.right - r.left), double(r.bottom - r.top), false, false};
  return out;
}

void on_tray_message(UINT id, UINT event) {
  std::string label;
  {
    std::lock_guard g(HOST->lock);
    auto it = HOST->icons.find(id);
    if (it == HOST->icons.end()) return;
    label = it->second.id;
  }
  TrayEvent e;
  e.id = label;
  switch (event) {
    case WM_LBUTTONUP: e.button = MouseButton::left; break;
    case WM_RBUTTONUP: e.button = MouseButton::right; break;
    case WM_MBUTTONUP: e.button = MouseButton::middle; break;
    case WM_LBUTTONDBLCLK: e.kind = TrayEventKind::double_click; break;
    default: return;
  }
  e.rect = icon_rect(id);
  report_tray_event(e);
}

LRESULT CALLBACK host_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTrayMessage) {
    // Version 4: the event in the low word of lParam, the icon id in its high word.
    on_tray_message(HIWORD(lp), LOWORD(lp));
    return 0;
  }
  if (msg == kAddIcon) {
    std::lock_guard g(HOST->lock);
    auto it = HOST->icons.find(static_cast<UINT>(wp));
    if (it != HOST->icons.end() && !add_icon(it->first, it->second))
      shell::append_app_log("[tray] 托盘图标创建失败");
    return 0;
  }
  if (msg == HOST->taskbar_created && msg != 0) {
    // Explorer restarted: the icons are put up again.
    std::lock_guard g(HOST->lock);
    for (auto& [id, spec] : HOST->icons) add_icon(id, spec);
    return 0;
  }
  if (msg == WM_ENDSESSION && wp) {
    // Signing out or shutting down: the exit path runs (core stop, proxy restore) while Windows waits.
    post_to_ui([] { exit_app(0); });
    ::Sleep(4000);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void run_host_thread(std::atomic<int>* state) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = host_wndproc;
  wc.hInstance = inst;
  wc.lpszClassName = L"QuillvaneTrayHost";
  ::RegisterClassExW(&wc);
  // A top-level window that is never shown: Explorer sends the icon's messages and TaskbarCreated to it.
  HOST->hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"QuillvaneClash", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 inst, nullptr);
  HOST->thread_id = ::GetCurrentThreadId();
  HOST->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  state->store(HOST->hwnd ? 1 : -1);
  state->notify_all();
  if (!HOST->hwnd) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// Microsoft Edge where its installer puts it, per machine or per user; none when absent.
std::optional<std::filesystem::path> edge_path() {
  for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    auto dir = os::env_text(base);
    if (!dir || dir->empty()) continue;
    auto p = os::u8path(*dir) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// A window's page in an app window of Edge with the program's own profile, else the default browser.
// True when a browser took the address.
bool open_page(const WindowState& w) {
  std::string url = HOST->server->launch_url(w.spec.url);
  if (auto edge = edge_path()) {
    std::filesystem::path profile = shell::data_dir() / "edge-profile";
    std::vector<std::string> args = {"--app=" + url, "--user-data-dir=" + os::path_text(profile), "--no-first-run",
                                     "--no-default-browser-check",
                                     "--window-size=" + std::to_string(int(w.spec.width)) + "," +
                                         std::to_string(int(w.spec.height))};
    if (w.spec.x && w.spec.y)
      args.push_back("--window-position=" + std::to_string(int(*w.spec.x)) + "," + std::to_string(int(*w.spec.y)));
    if (os::spawn_hidden(*edge, args)) return true;
  }
  // The address is the page server's own loopback one, so the Shell only ever opens our page.
  auto r = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return true;
  shell::append_app_log("[host] 无法打开浏览器显示 " + w.spec.label);
  return false;
}

// The browser's windows are not the program's: a page whose window the user closed is opened again
// when the window is shown next (a click on the tray icon), and one still there, or handed to the
// browser a moment ago and not loaded yet, is not opened twice.
constexpr auto kPageLoadGrace = std::chrono::seconds(15);

void window_observer(const WindowState&, const WindowState& after, WindowChange change) {
  if (!after.visible || (change != WindowChange::created && change != WindowChange::shown)) return;
  const std::string& label = after.spec.label;
  PageCount pages = HOST->server->pages(label);
  if (pages.open > 0) return;
  std::lock_guard g(HOST->pages_lock);
  auto now = std::chrono::steady_clock::now();
  auto it = HOST->opened.find(label);
  if (it != HOST->opened.end() && it->second.loads == pages.loads && now - it->second.at < kPageLoadGrace) return;
  if (open_page(after)) HOST->opened[label] = {now, pages.loads};
}

std::vector<Monitor> system_monitors() {
  std::vector<Monitor> out;
  ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (!::GetMonitorInfoW(m, &mi)) return TRUE;
        UINT dpi_x = 96, dpi_y = 96;
        if (::GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) != S_OK) dpi_x = 96;
        const RECT& r = mi.rcMonitor;
        const RECT& w = mi.rcWork;
        reinterpret_cast<std::vector<Monitor>*>(data)->push_back(
            {double(r.left), double(r.top), double(r.right - r.left), double(r.bottom - r.top), dpi_x / 96.0,
             Rect{double(w.left), double(w.top), double(w.right - w.left), double(w.bottom - w.top)},
             (mi.dwFlags & MONITORINFOF_PRIMARY) != 0});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace

bool windows_host_built() { return true; }

expected<void, std::string> start_windows_host(PageServer& server, const AppConfig&) {
  HOST = new Host;
  HOST->server = &server;
  std::atomic<int> state{0};
  std::thread(run_host_thread, &state).detach();
  state.wait(0);
  if (state.load() < 0) return unexpected(std::string("无法创建托盘图标的窗口"));

  set_tray_observer([](const TraySpec& spec) {
    UINT id;
    {
      std::lock_guard g(HOST->lock);
      id = HOST->next_id++;
      HOST->icons[id] = spec;
    }
    ::PostMessageW(HOST->hwnd, kAddIcon, id, 0);
  });
  set_window_observer(window_observer);

  DesktopHooks hooks;
  hooks.monitors = system_monitors;
  hooks.cursor = []() -> std::optional<Point> {
    POINT p;
    if (!::GetCursorPos(&p)) return std::nullopt;
    return Point{double(p.x), double(p.y)};
  };
  hooks.left_button_down = [] { return (::GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; };
  set_desktop_hooks(std::move(hooks));
  // A ghost icon would stay in the notification area until the pointer passes over it.
  std::atexit(remove_icons);
  return {};
}

}  // namespace qv::host
