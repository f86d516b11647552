#pragma once
// The self-update's check and download: the manifest "/up/latest-v2.json" on the update host, and
// the new executable it names, verified against its SHA-256 and left as update/Quillvane.exe.new in
// the data directory (with the verified digest beside it) for the installation to pick up. Both log
// with the tag "[更新]".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::account {

std::string app_version();

// Whether latest, read as dotted numbers, is above current: element by element, a longer list
// beating its own prefix; an empty latest never is.
bool version_is_newer(std::string_view latest, std::string_view current);

// Longest manifest read; a longer one is refused at once, without another attempt.
inline constexpr size_t kManifestMaxBytes = 1u << 20;

struct ManifestFailure {
  std::string text;        // the third attempt's error, or what was wrong with the manifest
  bool too_large = false;  // a manifest came that was longer than kManifestMaxBytes
};
// The manifest text, in up to three attempts one second apart, each with a client of its own.
expected<std::string, ManifestFailure> fetch_update_manifest();

// UpdateCheckResult: {current, file, force, hasUpdate, latest, notes, ok: true, sha256, size}, or
// {current, error, ok: false}.
json update_check_job();

// Receives each "upd:progress" payload of a download.
using ProgressSink = std::function<void(const json& payload)>;
// Sends "upd:progress" to every window; a failure to send is ignored.
void emit_update_progress(const json& payload);

// Caps and cadence of a download.
inline constexpr uint64_t kUpdateMaxBytes = 209'715'200;
inline constexpr uint64_t kUpdateChunk = 65'536;
inline constexpr uint64_t kUpdateProgressStep = 262'144;

// UpdateDownloadResult: {ok: true, path, size, version} or {error, ok: false}. One download runs at
// a time; a second waits for the first and then runs.
json update_download_job(const ProgressSink& progress);

// {error: message, ok: false}, after logging "[更新] 失败于「{stage}」：{message}".
json update_error_result(std::string_view stage, const std::string& message);
// The first eight characters (not bytes) of a text.
std::string take_first8(std::string_view text);

// D/update, the downloaded executable there, and the file with its verified digest.
std::filesystem::path update_dir();
std::filesystem::path pending_update_path();
std::filesystem::path pending_digest_path();

}  // namespace qv::account
