#pragma once
// Where the program is and where per-user files go.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::os {

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path executable_path();

// The environment variable as text; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
bool set_env(const char* name, const std::string& value);
bool unset_env(const char* name);

// The per-user application-data folder (Windows %APPDATA%). Linux: APPDATA when set, else
// $XDG_DATA_HOME, else ~/.local/share; none when none of them is known.
std::optional<std::filesystem::path> appdata_dir();

// The per-user temporary folder (Windows %TEMP%). Linux: "quillvane-<uid>" under $TMPDIR or /tmp,
// created with mode 0700. When that name is taken by someone else or open to others, the fixed
// folder ".cache/quillvane-tmp" in the user's home (mode 0700) takes its place, so no other user can
// plant or read files there and every start of this user still finds the same folder. Only when
// that fails too is a fresh unique folder used.
std::filesystem::path temp_dir();

// The folder of the single-instance hand-over, the same for every start of this user:
// $XDG_RUNTIME_DIR when it is set and private to this user, else temp_dir().
std::filesystem::path handover_dir();

// Whether dir is a directory (not a link to one) owned by the current user. Windows: owned by the
// current user's account.
bool dir_owned_by_current_user(const std::filesystem::path& dir);

// The per-user folder of the OS stand-ins (registry store, tool state). Linux:
// $XDG_CONFIG_HOME/quillvane-os or ~/.config/quillvane-os, created 0700.
std::filesystem::path os_state_dir();

// The file name of an executable: stem + ".exe" on Windows, the stem alone elsewhere.
std::string executable_file_name(std::string_view stem);

// The system library folder (Windows: "C://Windows//System32"). Linux has none, so a folder of the OS
// stand-ins takes its place: "System32" in os_state_dir().
std::filesystem::path system_library_dir();

// Path from UTF-8 text and back, so CJK names survive on every platform.
std::filesystem::path u8path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

}  // namespace qv::os
