#pragma once
// device.json: a stable identifier of this installation, reported to the service with a readable
// device name.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::account {

std::filesystem::path device_file_path();

// 32 lower-case hex digits: h1 = FNV-1a 64 of the seed's bytes, h2 = the same loop over the same bytes
// started from h1 XOR 0x9e3779b97f4a7c15; each written as 16 digits with leading zeros.
std::string device_id_from(std::string_view seed);
// "{COMPUTERNAME} · QuillvaneClash", with "Windows" when the variable is unset.
std::string device_name();

// Needs a stored token ("UNAUTHORIZED|未登录" without one, and no request). The identifier comes from
// device.json, else from a legacy device_id of auth.json (copied to device.json), else it is
// generated from COMPUTERNAME, USERNAME and the clock and written to device.json.
expected<json, std::string> device_report();

}  // namespace qv::account
