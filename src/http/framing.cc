/*
 * Checks the parts of a request's framing that are settled before routing, and recovers the method
 * and target from raw bytes when a refusal needs them. The header check works on values already
 * parsed, while the two line readers share one strict splitter and differ only in which versions
 * they let through. No state is kept, and the results own their strings.
 */
#include "http/framing.h"

#include <utility>

#include "base/ascii.h"

namespace tallowen::http {

namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Refusal> HeaderFault(int version, int hostLines,
                                   const std::vector<std::string_view>& transferEncodings) {
  // The Host tests come before the coding test, so a request with both faults gets 400, not 501.
  if (hostLines > 1) return Refusal{400, "400 Bad Request: more than one Host header"};
  if (hostLines == 0 && version >= 11) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  if (transferEncodings.empty()) return std::nullopt;
  // A list in one line, such as "gzip, chunked", is refused too, since the whole trimmed value is
  // compared.
  if (transferEncodings.size() > 1 || !base::EqualFold(trimBlanks(transferEncodings[0]), "chunked")) {
    return kUnsupportedCoding;
  }
  return std::nullopt;
}

namespace {

// The request line and its version text, for a line of the three-part form.
std::optional<std::pair<RequestLine, std::string_view>> splitLine(std::string_view data) {
  const std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = data.substr(0, end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  // With a single space last equals first; with an empty target, two spaces in a row, it is first
  // + 1.
  if (first == std::string_view::npos || first == 0 || last <= first + 1) return std::nullopt;
  if (line.find(' ', first + 1) != last) return std::nullopt;
  const std::string_view version = line.substr(last + 1);
  // The length is tested first, so that the indexes up to 7 are in range.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return std::nullopt;
  }
  // For "GET /a HTTP/2.0" first is 3 and last is 6, giving the 2 characters "/a". The version
  // stays a view into data.
  return std::make_pair(RequestLine{std::string(line.substr(0, first)),
                                    std::string(line.substr(first + 1, last - first - 1))},
                        version);
}

}  // namespace

std::optional<RequestLine> OtherVersionLine(std::string_view data) {
  auto split = splitLine(data);
  if (!split || split->second == "HTTP/1.0" || split->second == "HTTP/1.1") return std::nullopt;
  return std::move(split->first);
}

std::optional<RequestLine> AnyVersionLine(std::string_view data) {
  auto split = splitLine(data);
  if (!split) return std::nullopt;
  return std::move(split->first);
}

}  // namespace tallowen::http
