#pragma once

#include <cstddef>
#include <string_view>

namespace tallowen::page {

// web/index.html, embedded into the program at build time.
extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;

inline std::string_view IndexHtml() {
  return {reinterpret_cast<const char*>(kIndexHtml), kIndexHtmlSize};
}

}  // namespace tallowen::page
