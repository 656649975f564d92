#include "api/path_id.h"

#include <charconv>

namespace tallowen::api {

bool ParseID(std::string_view text, std::int64_t* out) {
  // from_chars takes a minus sign but no plus sign, blanks or base prefix.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace tallowen::api
