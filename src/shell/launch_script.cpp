/*
 * Builds the bytes of PowerShell and VBScript files and starts such scripts; writing them to disk
 * is left to the caller. Paths are escaped for the language they are placed in. launch_script
 * prefers wscript with the VBScript launcher, which runs the PowerShell script hidden, and falls
 * back to starting PowerShell directly.
 */
#include "shell/launch_script.h"

#include <fmt/format.h>

#include "common/text.h"
#include "os/paths.h"

namespace qv::shell {
namespace fs = std::filesystem;

std::string ps_quote(std::string_view text) {
  // PowerShell closes a single-quoted string at the typographic single quotes as well.
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool doubled = false;
    for (auto q : quotes) {
      // Compared as UTF-8 bytes, so a typographic quote is matched, doubled and skipped as a whole
      // three-byte sequence. "it's" becomes "it''s".
      if (text.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += text[i++];
  }
  return out;
}

std::string ps_wait_line(uint32_t pid) {
  // SilentlyContinue lets the script go on when the process is already gone or the 30 seconds run
  // out, even where errors are set to stop it.
  return fmt::format("Wait-Process -Id {} -Timeout 30 -ErrorAction SilentlyContinue", pid);
}

std::string ps1_bytes(const std::vector<std::string>& lines) {
  // Without this UTF-8 mark Windows PowerShell reads the file in the ANSI code page and garbles
  // non-ASCII paths.
  std::string out = "\xEF\xBB\xBF";
  for (auto& l : lines) out += l + "\r\n";
  return out;
}

namespace {

// Inside a VBScript string literal a quote is written twice.
std::string vbs_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

std::string utf16le_with_bom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : utf8_to_utf16(utf8)) {
    // Low byte first, as the FF FE mark announces: "A" becomes 41 00.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace

std::string vbs_launcher_bytes(const fs::path& ps1, const fs::path& powershell) {
  std::string text = "Dim sh\r\nSet sh = CreateObject(\"WScript.Shell\")\r\n";
  // In VBScript the first of three quotes opens the literal and the other two stand for one quote,
  // so both paths reach Run in quotes. The final 0 hides the window and False returns without
  // waiting.
  text += "sh.Run \"\"\"" + vbs_literal(os::path_text(powershell)) +
          "\"\" -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"\"" + vbs_literal(os::path_text(ps1)) +
          "\"\"\", 0, False\r\n";
  return utf16le_with_bom(text);
}

std::vector<std::string> powershell_args(const fs::path& ps1) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File", os::path_text(ps1)};
}

expected<os::ScriptHost, std::string> launch_script(const fs::path& vbs, const fs::path& ps1, bool vbs_written,
                                                    const os::ScriptJob& job) {
  // WScript.Shell's Run expands %NAME% in its command, so a path with a percent sign could change
  // on the way; such paths go straight to PowerShell.
  bool expands = os::path_text(vbs).find('%') != std::string::npos || os::path_text(ps1).find('%') != std::string::npos;
  if (vbs_written && !expands && os::start_script_host(os::ScriptHost::wscript, {os::path_text(vbs)}, job))
    return os::ScriptHost::wscript;
  // A failed wscript start is not reported; only an error from this second try reaches the caller.
  if (auto ok = os::start_script_host(os::ScriptHost::powershell, powershell_args(ps1), job); !ok)
    return unexpected(ok.error());
  return os::ScriptHost::powershell;
}

std::string restart_ps1_bytes(const fs::path& exe, uint32_t old_pid) {
  return ps1_bytes({"$ErrorActionPreference = 'Stop'", "Start-Sleep -Seconds 2", ps_wait_line(old_pid),
                    "Start-Process -FilePath '" + ps_quote(os::path_text(exe)) + "'"});
}

}  // namespace qv::shell
