/*
 * Starts child processes, waits for them and ends them, and answers questions about other
 * processes by pid. Starts go through win::start_process: spawn_hidden passes no standard handles
 * and wraps the result in a Child, while run_captured passes pipes and reads them on two threads.
 * A Child goes from a bare pid to an open handle to a stored exit status, and try_wait makes those
 * steps for wait_for, wait and terminate. The functions that take a pid open the process anew on
 * each call and keep nothing.
 */
#include "os/process.h"

#include "os/win32/win.h"

#include <pthread.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <thread>

#include "os/cmdline.h"
#include "os/paths.h"
#include "os/win32/spawn.h"

namespace qv::os {
namespace fs = std::filesystem;
namespace {

// Pass only a handle that was really opened: the deleter runs for a null pointer too.
std::shared_ptr<void> own(HANDLE h) {
  return std::shared_ptr<void>(h, [](void* p) { ::CloseHandle(static_cast<HANDLE>(p)); });
}

// Inheritable, because a child receives it as a standard handle. Failure gives
// INVALID_HANDLE_VALUE, not null.
HANDLE nul_handle(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// None means still running; -1 means the wait or the query failed. Waiting first avoids mistaking
// a real exit code of 259 for STILL_ACTIVE. Codes above the int range come out negative:
// 0xC0000005 becomes -1073741819.
std::optional<int> exit_code_of(HANDLE h, DWORD wait_ms) {
  DWORD w = ::WaitForSingleObject(h, wait_ms);
  if (w == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (w != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

namespace win {

std::wstring command_line(const fs::path& exe, const std::vector<std::string>& args) {
  return wide(windows_command_line(path_text(exe), args));
}

// The three handles stay the caller's to close and must be inheritable, or null for none. On
// success the caller also owns the returned process handle.
expected<ProcessStart, std::string> start_process(const fs::path& exe, const std::vector<std::string>& args,
                                                  const fs::path& cwd, HANDLE in, HANDLE out, HANDLE err) {
  std::wstring line = command_line(exe, args);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  // Only the child's own standard handles are inherited, never a socket or file of ours.
  HANDLE inherit[3];
  DWORD count = 0;
  for (HANDLE h : {in, out, err}) {
    bool seen = false;
    // A handle given twice is listed once: with out and err the same and in different, count ends
    // at 2.
    for (DWORD i = 0; i < count; ++i) seen |= inherit[i] == h;
    if (h && !seen) inherit[count++] = h;
  }
  // This first call is expected to fail; it only reports how many bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The attribute list lives in this buffer and points at inherit, so both must outlast
  // CreateProcessW and the list's deletion.
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_list = count > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                               count * sizeof(HANDLE), nullptr, nullptr);
  if (have_list) si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // CreateProcessW may write into the command line, hence the mutable buffer. An empty cwd starts
  // the child in our current directory.
  BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE, flags, nullptr,
                             cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  // Read at once, before deleting the list can overwrite it.
  DWORD e = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return unexpected(error_text(e));
  ::CloseHandle(pi.hThread);
  return ProcessStart{pi.dwProcessId, pi.hProcess};
}

}  // namespace win

// A stored status is final and is returned without asking the system again. With a nonzero pid,
// this leaves either a status or an open handle behind, which the other methods rely on.
std::optional<int> Child::try_wait() {
  if (status_) return status_;
  if (pid_ == 0) return std::nullopt;
  if (!handle_) {
    // Reached when the Child has only a pid. From here on the handle keeps that pid from being
    // reused for another process.
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_);
    if (!h) {
      status_ = -1;  // gone, or never ours to ask
      return status_;
    }
    handle_ = own(h);
  }
  status_ = exit_code_of(static_cast<HANDLE>(handle_.get()), 0);
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  // No status and no handle is left only for pid 0, where there is nothing to wait for.
  if (auto s = try_wait(); s || !handle_) return s;
  status_ = exit_code_of(static_cast<HANDLE>(handle_.get()), static_cast<DWORD>(limit.count()));
  return status_;
}

int Child::wait() {
  if (auto s = try_wait(); s || !handle_) return s.value_or(-1);
  status_ = exit_code_of(static_cast<HANDLE>(handle_.get()), INFINITE);
  return status_.value_or(-1);
}

// Returns without waiting for the end and stores no status, so a later wait still collects the
// exit code. A child that had already ended gives false.
bool Child::terminate() {
  if (pid_ == 0 || try_wait()) return false;
  HANDLE h = static_cast<HANDLE>(handle_.get());
  if (::TerminateProcess(h, 1)) return true;
  // Access denied for a process that has just ended counts as done.
  return ::GetLastError() == ERROR_ACCESS_DENIED && exit_code_of(h, 0).has_value();
}

expected<Child, std::string> spawn_hidden(const fs::path& exe, const std::vector<std::string>& args,
                                          const fs::path& cwd) {
  auto started = win::start_process(exe, args, cwd, nullptr, nullptr, nullptr);
  if (!started) return unexpected(started.error());
  return Child(started->pid, own(started->process));
}

expected<Captured, std::string> run_captured(const fs::path& exe, const std::vector<std::string>& args,
                                             std::optional<std::chrono::milliseconds> limit) {
  // Both ends of each pipe are created inheritable, as the child needs the write ends.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &sa, 0)) return unexpected(win::last_error_text());
  if (!::CreatePipe(&err_r, &err_w, &sa, 0)) {
    // Taken before the closes below, which could change the last error.
    std::string e = win::last_error_text();
    ::CloseHandle(out_r);
    ::CloseHandle(out_w);
    return unexpected(e);
  }
  // Our ends stay here.
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  // A child that reads its input meets end of file at once instead of waiting.
  win::Handle in(nul_handle(GENERIC_READ));
  // Our copies of the write ends are closed straight after the start, failed or not. While one
  // stayed open, the readers would never see the end of the output.
  auto started = win::start_process(exe, args, {}, in.h, out_w, err_w);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  // Wrapped before the check below, so a failed start closes the read ends as well.
  win::Handle out_read(out_r), err_read(err_r);
  if (!started) return unexpected(started.error());
  win::Handle process(started->process);

  Captured c;
  auto drain = [](HANDLE pipe, std::string& into) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  };
  // Each pipe has its own reader: a child blocked on a full error pipe could not go on to finish
  // its output, and the reverse. Each thread fills its own string, so no lock is needed.
  std::thread err_reader(drain, err_read.h, std::ref(c.err));
  std::thread out_reader(drain, out_read.h, std::ref(c.out));
  DWORD wait_ms = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
  bool timed_out = ::WaitForSingleObject(process.h, wait_ms) == WAIT_TIMEOUT;
  if (timed_out) {
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    // A grandchild may still hold the pipes: stop reading rather than wait for it.
    ::CancelSynchronousIo(::pthread_gethandle(out_reader.native_handle()));
    ::CancelSynchronousIo(::pthread_gethandle(err_reader.native_handle()));
  }
  // Both joins must come before c is used, and before any return, since destroying a joinable
  // std::thread ends the program.
  out_reader.join();
  err_reader.join();
  // Output collected up to the limit is dropped.
  if (timed_out) return unexpected(std::string("timed out"));
  c.exit_code = exit_code_of(process.h, INFINITE).value_or(-1);
  return c;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W e{};
  // The size must be set before the first call, or Process32FirstW fails.
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.h, &e); more; more = ::Process32NextW(snap.h, &e)) {
    std::wstring name(e.szExeFile, wcsnlen(e.szExeFile, MAX_PATH));
    out.push_back({e.th32ProcessID, win::narrow(name)});
  }
  return out;
}

std::optional<fs::path> process_image_path(uint32_t pid) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return std::nullopt;
  wchar_t buf[1024];
  // In: the buffer's size in characters. Out: the path's length without its terminator. A path
  // that does not fit gives none.
  DWORD n = 1024;
  if (!::QueryFullProcessImageNameW(h.h, 0, buf, &n)) return std::nullopt;
  return u8path(win::narrow(std::wstring_view(buf, n)));
}

// A process or token that cannot be opened counts as not ours.
bool process_is_ours(uint32_t pid) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return false;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(h.h, TOKEN_QUERY, &token)) return false;
  win::Handle t(token);
  return win::token_is_ours(t.h);
}

bool terminate_pid(uint32_t pid) {
  if (pid == 0) return false;
  win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  // True means the end was requested; the process may take a moment longer to go.
  return h && ::TerminateProcess(h.h, 1);
}

uint32_t current_pid() { return ::GetCurrentProcessId(); }

std::string_view executable_magic() { return "MZ"; }

// Ignores main's arguments, which arrive in the ANSI code page, and splits the UTF-16 command line
// instead. Index 0, the program itself, is left out.
std::vector<std::string> program_args(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return out;
  for (int i = 1; i < n; ++i) out.push_back(win::narrow(w[i]));
  ::LocalFree(w);
  return out;
}

std::optional<uint64_t> process_resident_bytes(uint32_t pid) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return std::nullopt;
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!::K32GetProcessMemoryInfo(h.h, &pmc, sizeof pmc)) return std::nullopt;
  return static_cast<uint64_t>(pmc.WorkingSetSize);
}

}  // namespace qv::os
