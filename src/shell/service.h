#pragma once
// Settings of the outside services: the hosts of the service's own servers, hosts and addresses of
// public services the program talks to, and the key of the service's enciphered subscription
// payloads. They live in service.json beside the
// executable, or in the file that QVANE_SERVICE_FILE names, one JSON object:
//
//   { "payload_key": "<64 hex digits: the 32-byte AES-256 key>", "generate_204": "http://...", ... }
//
// Never in settings.json: the pages read that file whole and cloud sync carries it. The key is never
// logged or echoed; errors about it describe the problem only. The file is read afresh on each call.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::shell {

// QVANE_SERVICE_FILE when set and not blank, else service.json beside the executable.
std::filesystem::path service_file_path();

// The text the file gives for key, else its built-in default ("" when there is none). The known keys
// and their defaults are declared once, in service.cpp; a key not declared there answers "".
std::string service_setting(std::string_view key);

// The 32 raw bytes of the payload key, or a description of why there is none.
expected<std::string, std::string> payload_key();

}  // namespace qv::shell
