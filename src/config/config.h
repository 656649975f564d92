#pragma once

// The settings file's format; where the file lives, its reading and
// writing and the running settings are in config/shared.h.

#include <string>
#include <string_view>

#include "base/result.h"
#include "types/types.h"

namespace tallowen::config {

// A record with the built-in defaults.
types::Config DefaultConfig();

// Whether a key can be sent as a header value: bytes 0x21-0x7E only. The
// empty key (no key) passes.
bool IsSendableAPIKey(std::string_view key);

// Whether a text is a value of target_from: exactly "profile" or "measured".
bool IsTargetFrom(std::string_view text);

// Reads the text of a settings file over the defaults, by the rules of
// Load (config/shared.h): `out` receives the record as far as it got, also
// on failure.
Status Parse(std::string_view text, types::Config* out);

// The exact text that Save writes (config/shared.h).
std::string Format(const types::Config& cfg);

}  // namespace tallowen::config
