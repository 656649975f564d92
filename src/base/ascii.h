#pragma once

#include <string_view>

namespace tallowen::base {

// Whether two texts are equal when ASCII letters are compared without
// regard to case, as header names, origins and host names are. Other bytes
// compare as they are, whatever the locale.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tallowen::base
