#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::http {

// Why a request is refused before it reaches the router: the status and
// the plain-text body without its newline.
struct Refusal {
  int status;
  std::string_view message;
};

inline constexpr Refusal kBadRequest{400, "400 Bad Request"};
inline constexpr Refusal kHeaderTooLarge{431, "431 Request Header Fields Too Large"};
inline constexpr Refusal kBodyTooLarge{413, "request body too large"};
inline constexpr Refusal kUnsupportedCoding{501,
                                            "501 Not Implemented: unsupported transfer coding"};
inline constexpr Refusal kUnsupportedVersion{505, "505 HTTP Version Not Supported"};

// The framing faults of a parsed header that the parser lets through: more
// than one Host, none in HTTP/1.1 (version 11), or a Transfer-Encoding other
// than one line of exactly "chunked" (letter case aside).
std::optional<Refusal> HeaderFault(int version, int hostLines,
                                   const std::vector<std::string_view>& transferEncodings);

// The method and target of a request line, as far as they are known.
struct RequestLine {
  std::string method, target;
};

// The request line at the start of `data` when it has the form
// "METHOD target HTTP/d.d" with a version other than 1.0 and 1.1, which is
// answered 505; nullopt for any other line.
std::optional<RequestLine> OtherVersionLine(std::string_view data);

// The request line at the start of `data` when it has the form
// "METHOD target HTTP/d.d", whatever the version: the line of a header that
// is too long to parse, so that its refusal takes the form for its target.
std::optional<RequestLine> AnyVersionLine(std::string_view data);

}  // namespace tallowen::http
