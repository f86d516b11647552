#pragma once
#include <string>

namespace qv {

// n random bytes from the system's CSPRNG as lower-case hex (2n characters).
std::string random_hex(size_t n);

}  // namespace qv
