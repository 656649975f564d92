#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tallowen::base {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time together with the zone it is shown in.
struct Timestamp {
  SysNanos Time{};
  int OffsetSeconds = 0;  // east of UTC

  bool operator==(const Timestamp&) const = default;
};

// The local clock now, in the local zone, with its full fraction of a second.
Timestamp Now();

// The given instant in the local zone (TZ, as the C library reads it).
Timestamp InLocalZone(SysNanos t);

// RFC 3339: YYYY-MM-DDTHH:MM:SS, a fraction without trailing zeros (none
// when the seconds are whole), then "Z" for a zero offset or +hh:mm / -hh:mm.
std::string FormatRFC3339(const Timestamp& ts);

// Room enough for any text of FormatRFC3339.
inline constexpr std::size_t kRFC3339Max = 48;

// Writes the text of FormatRFC3339 at `out`, which has room for kRFC3339Max
// characters, and returns the end of what it wrote. Allocates nothing.
char* WriteRFC3339(const Timestamp& ts, char* out);

// Appends the text of FormatRFC3339 to `out`.
void AppendRFC3339(std::string& out, const Timestamp& ts);

// The wall-clock date (YYYY-MM-DD) and time of day (HH:MM) of a stamp in its
// own zone.
std::string FormatDate(const Timestamp& ts);
std::string FormatClock(const Timestamp& ts);

// Days since 1970-01-01 of a calendar date written exactly YYYY-MM-DD, or
// none for any other text (2025-02-30 among them). Allocates nothing.
std::optional<std::int64_t> DayNumber(std::string_view text);

// Reads a stored DATETIME text: YYYY-MM-DD HH:MM:SS as the database writes it
// (UTC), also with a T for the blank, a fraction, a numeric offset or Z, and
// the shorter YYYY-MM-DD HH:MM and YYYY-MM-DD. A text without an offset is
// UTC. Fails for any other text.
Result<Timestamp> ParseDBTime(std::string_view text);

}  // namespace tallowen::base
