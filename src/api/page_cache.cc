/*
 * Prepares a page once for many replies, as plain and gzip bytes with an entity tag for each, and
 * reads the two request headers that decide what is sent. AcceptsGzip tells whether the gzip form
 * may go out, and NoneMatch whether the client already holds one of the forms. Both split their
 * header with the same item loop, which skips empty items.
 */
#include "api/page_cache.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>

#include "base/ascii.h"
#include "base/random.h"

namespace tallowen::api {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every comma-separated item of a header value, trimmed.
template <class F>
void forEachItem(std::string_view value, F each) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    // Without a comma the rest is emptied, which ends the loop after the last item.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!item.empty()) each(item);
  }
}

std::string gzipOf(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "";
  }
  // deflateBound gives the worst case for this stream's settings, so a single deflate call with
  // Z_FINISH has room to complete.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // A finished gzip stream has at least its header and trailer, so an empty string can only mean
  // failure; PreparePage relies on that.
  return rc == Z_STREAM_END ? out : "";
}

}  // namespace

PageCopies PreparePage(std::string_view page) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(page.data(), page.size(), digest, &length, EVP_sha256(), nullptr);
  // 16 of the digest's 32 bytes give 32 hex digits. Both tags come from the plain page's hash, and
  // the suffix keeps the two forms apart.
  const std::string hash = base::HexEncode({reinterpret_cast<const char*>(digest), 16});
  std::string gzip = gzipOf(page);
  return {std::make_shared<const http::SharedBody>(std::string(page)), "\"" + hash + "\"",
          "\"" + hash + "-gzip\"",
          gzip.empty() ? nullptr : std::make_shared<const http::SharedBody>(std::move(gzip))};
}

bool AcceptsGzip(const http::Request& req) {
  const std::string* header = req.FindHeader("Accept-Encoding");
  // A client that sends no such header gets the plain page.
  if (header == nullptr) return false;
  bool named = false, refused = false, any = false;
  forEachItem(*header, [&](std::string_view item) {
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    bool zero = false;
    if (semi != std::string_view::npos) {
      const std::string_view param = trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // The copy gives strtod the terminating null that a view lacks. Text that is no number
        // reads as 0 and so counts as a refusal.
        zero = std::strtod(std::string(param.substr(2)).c_str(), nullptr) <= 0;
      }
    }
    if (base::EqualFold(coding, "gzip") || base::EqualFold(coding, "x-gzip")) {
      (zero ? refused : named) = true;
    } else if (coding == "*" && !zero) {
      any = true;
    }
  });
  // A refusal by name wins over the wildcard wherever it stands: "gzip;q=0, *" gives false,
  // "gzip;q=0.5" gives true.
  return !refused && (named || any);
}

bool NoneMatch(std::string_view ifNoneMatch, std::string_view tag, std::string_view otherTag) {
  bool matched = false;
  forEachItem(ifNoneMatch, [&](std::string_view item) {
    // The tags are compared with their quotes, so only the weak mark is cut off: W/"ab" is
    // compared as "ab" in quotes.
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == tag || item == otherTag) matched = true;
  });
  return matched;
}

}  // namespace tallowen::api
