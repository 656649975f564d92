#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tallowen::api {

// The page as it goes out, prepared once: its bytes, its entity tags and
// its gzip form, the bytes shared by every reply that sends them.
struct PageCopies {
  std::shared_ptr<const http::SharedBody> page;
  std::string etag;      // "<hash>": the first 128 bits of the page's SHA-256 in hex, quoted
  std::string gzipEtag;  // "<hash>-gzip": the same page, gzip-compressed
  // The page gzip-compressed; null when compression failed: the page then
  // goes out plain.
  std::shared_ptr<const http::SharedBody> gzip;
};
PageCopies PreparePage(std::string_view page);

// Whether the request's Accept-Encoding takes gzip ("gzip", "x-gzip" or
// "*", with a weight above zero and not refused by name).
bool AcceptsGzip(const http::Request& req);

// Whether an If-None-Match value names one of the tags, or is "*"; weak
// tags (W/"...") match their strong form.
bool NoneMatch(std::string_view ifNoneMatch, std::string_view tag, std::string_view otherTag);

}  // namespace tallowen::api
