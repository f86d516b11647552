#include "host/win32/frame.h"

#include <dwmapi.h>

#include <cmath>
#include <mutex>

#include "host/window.h"
#include "shell/frame.h"

namespace qv::host::win32 {
namespace {

// The procedures the windows had before ours, one per kind, kept from the first window of each
// kind. Written on the UI thread only.
WNDPROC PREV_WNDPROC_RESIZABLE = nullptr;
WNDPROC PREV_WNDPROC_FIXED = nullptr;

// One brush of the frame's colour for the whole process, made once and never deleted: the class
// of every frameless window may still paint with it, so a later one never replaces it.
HBRUSH FRAME_BG_BRUSH = nullptr;
std::once_flag FRAME_BG_ONCE;

HBRUSH frame_brush() {
  std::call_once(FRAME_BG_ONCE, [] { FRAME_BG_BRUSH = CreateSolidBrush(RGB(22, 24, 29)); });
  return FRAME_BG_BRUSH;
}

LRESULT CALLBACK frameless_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The client area covers the whole window.
  if (msg == WM_NCCALCSIZE && wp != 0) return 0;
  return PREV_WNDPROC_FIXED ? CallWindowProcW(PREV_WNDPROC_FIXED, hwnd, msg, wp, lp) : 0;
}

LRESULT CALLBACK frameless_resizable_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCALCSIZE && wp != 0) return 0;
  if (msg == WM_NCHITTEST) {
    RECT r;
    POINT p;
    // Screen coordinates read signed: monitors left of or above the primary one are negative.
    if (GetWindowRect(hwnd, &r) && GetCursorPos(&p)) {
      if (auto zone = shell::frame_hit_test({r.left, r.top, r.right, r.bottom}, p.x, p.y))
        return static_cast<LRESULT>(*zone);
    }
  }
  return PREV_WNDPROC_RESIZABLE ? CallWindowProcW(PREV_WNDPROC_RESIZABLE, hwnd, msg, wp, lp) : 0;
}

}  // namespace

void make_window_frameless(HWND hwnd, bool resizable, int width, int height) {
  if (!hwnd) return;
  WNDPROC& slot = resizable ? PREV_WNDPROC_RESIZABLE : PREV_WNDPROC_FIXED;
  WNDPROC ours = resizable ? frameless_resizable_wndproc : frameless_wndproc;
  auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
  // Never our own: the panel is made frameless again each time it is shown, and a procedure that
  // passes on to itself would never return.
  if (!slot && current != ours) slot = current;
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ours));
  if (resizable) {
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    if (!(style & WS_THICKFRAME)) SetWindowLongPtrW(hwnd, GWL_STYLE, style | WS_THICKFRAME);
  }
  LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  if (ex & (WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE))
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE));
  if (HBRUSH brush = frame_brush()) SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush));
  SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

void reset_window_region(HWND hwnd) {
  if (hwnd) SetWindowRgn(hwnd, nullptr, TRUE);
}

void disable_nc_rendering(HWND hwnd) {
  DWMNCRENDERINGPOLICY policy = DWMNCRP_DISABLED;
  if (hwnd) DwmSetWindowAttribute(hwnd, DWMWA_NCRENDERING_POLICY, &policy, sizeof policy);
}

void set_round_corners(HWND hwnd) {
  // DWMWA_WINDOW_CORNER_PREFERENCE and DWMWCP_ROUND; older SDK headers lack both names.
  constexpr DWORD kCornerPreference = 33;
  DWORD round = 2;
  if (hwnd) DwmSetWindowAttribute(hwnd, kCornerPreference, &round, sizeof round);
}

void add_frame_hooks(DesktopHooks& hooks, std::function<HWND(const std::string&)> hwnd_of) {
  hooks.frameless = [hwnd_of](const std::string& label, bool resizable) {
    auto st = window_state(label);
    if (!st) return;
    double s = st->scale > 0 ? st->scale : 1.0;
    make_window_frameless(hwnd_of(label), resizable, static_cast<int>(std::lround(st->width * s)),
                          static_cast<int>(std::lround(st->height * s)));
  };
  hooks.reset_region = [hwnd_of](const std::string& label) { reset_window_region(hwnd_of(label)); };
  hooks.disable_nc_rendering = [hwnd_of](const std::string& label) { disable_nc_rendering(hwnd_of(label)); };
  hooks.round_corners = [hwnd_of](const std::string& label) { set_round_corners(hwnd_of(label)); };
  hooks.native_handle = [hwnd_of](const std::string& label) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd_of(label)));
  };
}

}  // namespace qv::host::win32
