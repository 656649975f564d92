#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tallowen::base {

// `n` bytes from the operating system's random generator (getrandom, or
// /dev/urandom where that is missing). Fails only when neither gives them.
Result<std::string> RandomBytes(std::size_t n);

// The bytes as lower-case hex digits, two per byte.
std::string HexEncode(std::string_view bytes);

}  // namespace tallowen::base
