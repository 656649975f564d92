#pragma once

#include <cstddef>
#include <string_view>

namespace tallowen::page {

// web/index.html, embedded into the program at build time.
extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;
// Content-policy sources of the page's inline scripts and of its inline
// style sheets: "'sha256-<base64>'" each, blank-separated.
extern const char kIndexScriptSources[];
extern const char kIndexStyleSources[];

inline std::string_view IndexHtml() {
  return {reinterpret_cast<const char*>(kIndexHtml), kIndexHtmlSize};
}

}  // namespace tallowen::page
