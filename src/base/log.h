#pragma once

#include <string_view>

namespace tallowen::base {

// Writes one log line to standard error: the local date as YYYY/MM/DD, the
// time as HH:MM:SS, then the message with its control characters escaped
// (\n, \r, \t, and \u00XX for the others, DEL and U+0080-U+009F), so that no message
// can begin a line of its own or reach the terminal as a control sequence.
// Safe to call from any thread.
void Log(std::string_view message);

}  // namespace tallowen::base
