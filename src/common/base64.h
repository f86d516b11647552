#pragma once
// The two Base64 readings the program needs; neither is a library's default mode.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv {

// RFC 4648 with the standard alphabet, canonical only: padding required and exact, no white
// space, unused bits zero. The error names the offending byte and its offset.
expected<std::string, std::string> base64_decode_strict(std::string_view text);

// The lenient reading of subscription bodies: tab, line feed, carriage return and space skipped
// anywhere; "+" and "-" both 62, "/" and "_" both 63; the first "=" ends the text; leftover bits
// dropped. None at any other character.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace qv
