// One instance per user and session: a named mutex in the session's own namespace marks the first
// start, and a named pipe that only this user may open carries a later start's hand-over. Both
// names carry the user's SID (and the pipe, which is machine-wide, the session too).
#include "os/single_instance.h"

#include "os/win32/win.h"

#include <sddl.h>

#include <chrono>
#include <thread>

#include "common/json.h"
#include "os/process.h"

namespace qv::os {
namespace {

constexpr DWORD kMaxMessage = 1 << 20;
constexpr DWORD kReadLimitMs = 5000;

std::wstring object_name(const std::string& id) { return win::wide(id + "-" + win::user_sid()); }

std::wstring pipe_name(const std::string& id) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + object_name(id) + L"-" + std::to_wstring(session);
}

// Reads one message with a deadline, so a start that connects and stays silent cannot hold the
// channel.
std::string read_message(HANDLE pipe) {
  std::string msg;
  win::Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    DWORD n = 0;
    BOOL ok = ::ReadFile(pipe, buf, sizeof buf, &n, &ov);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(ev.h, kReadLimitMs) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        ::GetOverlappedResult(pipe, &ov, &n, TRUE);
        return {};
      }
      ok = ::GetOverlappedResult(pipe, &ov, &n, FALSE);
      err = ok ? ERROR_SUCCESS : ::GetLastError();
    }
    msg.append(buf, n);
    if (msg.size() > kMaxMessage) return {};
    if (ok) return msg;
    if (err != ERROR_MORE_DATA) return {};
  }
}

void write_ack(HANDLE pipe) {
  win::Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  DWORD n = 0;
  if (!::WriteFile(pipe, "ok", 2, &n, &ov) && ::GetLastError() == ERROR_IO_PENDING &&
      ::WaitForSingleObject(ev.h, kReadLimitMs) != WAIT_OBJECT_0)
    ::CancelIoEx(pipe, &ov);
  ::GetOverlappedResult(pipe, &ov, &n, TRUE);
}

void serve(HANDLE pipe, HandOver on_second) {
  win::Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    BOOL connected = ::ConnectNamedPipe(pipe, &ov);
    DWORD err = connected ? ERROR_SUCCESS : ::GetLastError();
    if (!connected && err == ERROR_IO_PENDING) {
      DWORD n = 0;
      connected = ::GetOverlappedResult(pipe, &ov, &n, TRUE);
    } else if (!connected && err == ERROR_PIPE_CONNECTED) {
      connected = TRUE;
    }
    if (!connected) {
      ::DisconnectNamedPipe(pipe);
      continue;
    }
    ULONG client = 0;
    // The pipe's access list already lets only this user in; the check says so once more.
    bool ours = ::GetNamedPipeClientProcessId(pipe, &client) && process_is_ours(client);
    std::string msg = ours ? read_message(pipe) : std::string();
    if (ours) write_ack(pipe);
    ::FlushFileBuffers(pipe);
    ::DisconnectNamedPipe(pipe);
    if (!ours) continue;
    json v = json_parse_or_discarded(msg);
    std::vector<std::string> args;
    std::string cwd;
    if (v.is_object()) {
      if (v.contains("args") && v["args"].is_array())
        for (auto& a : v["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      if (v.contains("cwd") && v["cwd"].is_string()) cwd = v["cwd"].get<std::string>();
    }
    if (on_second) on_second(std::move(args), std::move(cwd));
  }
}

// The first start's pipe, or null when another party holds the name already.
HANDLE create_pipe(const std::string& id) {
  std::wstring sddl = L"D:P(A;;GA;;;" + win::wide(win::user_sid()) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (win::user_sid().empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateNamedPipeW(pipe_name(id).c_str(),
                                PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                4096, 4096, 0, &sa);
  ::LocalFree(sd);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// A later start: hands over to the first through its pipe. False when the pipe cannot be reached.
bool hand_over(const std::string& id, const std::vector<std::string>& args, const std::string& cwd) {
  std::wstring name = pipe_name(id);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  HANDLE h = INVALID_HANDLE_VALUE;
  // The first start may still be setting its pipe up, or serving another start.
  while (std::chrono::steady_clock::now() < until) {
    h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), 500);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  win::Handle pipe(h);
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.h, &server) || !process_is_ours(server)) return false;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.h, &mode, nullptr, nullptr);
  std::string msg = json_compact(json{{"args", args}, {"cwd", cwd}});
  DWORD n = 0;
  if (!::WriteFile(pipe.h, msg.data(), static_cast<DWORD>(msg.size()), &n, nullptr)) return false;
  char ack[4];
  ::ReadFile(pipe.h, ack, sizeof ack, &n, nullptr);
  return true;
}

}  // namespace

InstanceRole single_instance_claim(const std::string& id, const std::vector<std::string>& args,
                                   const std::string& cwd, HandOver on_second) {
  if (win::user_sid().empty()) return InstanceRole::first;
  // Kept for the life of the process: its existence is the claim.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + object_name(id)).c_str());
  if (!mutex) return InstanceRole::first;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    // Another start of this user holds the claim; when it cannot be reached, a second instance
    // still must not run beside it.
    return hand_over(id, args, cwd) ? InstanceRole::handed_over : InstanceRole::busy;
  }
  if (HANDLE pipe = create_pipe(id)) std::thread(serve, pipe, std::move(on_second)).detach();
  return InstanceRole::first;
}

}  // namespace qv::os
