#include "os/signals.h"

#include "os/win32/win.h"

#include <cstdio>
#include <string>

namespace qv::os {
namespace {

std::function<void()>* EXIT_HANDLER = nullptr;
void (*CRASH_HANDLER)(const char*) = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (!EXIT_HANDLER) return FALSE;
  (*EXIT_HANDLER)();
  // Closing the console, signing out or shutting down ends the process once this returns: give the
  // exit path (core stop, proxy restore) the time Windows allows.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
  return TRUE;
}

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    default: return "exception";
  }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  if (CRASH_HANDLER) {
    // Best effort: the process is already broken, but the log line and the proxy restore matter most.
    char what[128];
    DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    void* at = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionAddress : nullptr;
    std::snprintf(what, sizeof what, "exception 0x%08lX (%s) at %p", static_cast<unsigned long>(code),
                  exception_name(code), at);
    CRASH_HANDLER(what);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void route_exit_signals(std::function<void()> on_exit) {
  EXIT_HANDLER = new std::function<void()>(std::move(on_exit));
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void on_crash(void (*handler)(const char* description)) {
  CRASH_HANDLER = handler;
  ::SetUnhandledExceptionFilter(on_exception);
}

bool run_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  HANDLE t = ::CreateThread(
      nullptr, stack_bytes,
      [](void* p) -> DWORD {
        (*static_cast<const std::function<void()>*>(p))();
        return 0;
      },
      const_cast<std::function<void()>*>(&fn), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!t) return false;
  ::WaitForSingleObject(t, INFINITE);
  ::CloseHandle(t);
  return true;
}

}  // namespace qv::os
