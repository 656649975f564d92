#pragma once

#include <string_view>

namespace tallowen::base {

// Writes one log line to standard error: the local date as YYYY/MM/DD, the
// time as HH:MM:SS, then the message. Safe to call from any thread.
void Log(std::string_view message);

}  // namespace tallowen::base
