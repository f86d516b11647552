#pragma once
// The JSON body of a bridge call, read within fixed bounds: a call may carry the largest import a
// page sends (a 16 MiB text), but no body can make the program build a tree many times its size
// or one so deep that writing it out again exhausts the stack.
#include <cstddef>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::host {

inline constexpr size_t kMaxCallBody = 16u << 20;
inline constexpr size_t kMaxCallDepth = kMaxJsonDepth;
inline constexpr size_t kMaxCallValues = 500'000;

// The parsed body, or the error text for the page: not JSON, or past a bound.
expected<json, std::string> parse_call_body(std::string_view body);

}  // namespace qv::host
