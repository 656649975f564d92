#pragma once

#include <cstdint>
#include <string_view>

namespace tallowen::api {

// Reads the {id} of a path: a signed 64-bit decimal, an optional sign, then
// digits only, in range. False for anything else (blanks, a base prefix,
// "+-1", an empty text).
bool ParseID(std::string_view text, std::int64_t* out);

}  // namespace tallowen::api
