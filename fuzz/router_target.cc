#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handlers.h"
#include "fuzz/targets.h"
#include "http/message.h"
#include "http/router.h"

namespace tallowen::fuzz {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The application's route table, as api::Handler registers it, and the
// page's route that main adds. A stand-in handler answers 200 with the
// pattern that ran as its body and tells the path it saw, with every path
// value non-empty or "!" when not.
const http::Router& appRouter() {
  static const http::Router router = [] {
    std::vector<const char*> patterns;
    for (const api::Route& route : api::Routes()) patterns.push_back(route.pattern);
    patterns.push_back("GET /");
    http::Router r;
    for (const char* pattern : patterns) {
      // The lambda keeps the pattern as a bare pointer, so the pattern strings must live as long
      // as the static router.
      r.Handle(pattern, [pattern](const http::Request& req, http::Response& res) {
        res.body = pattern;
        res.SetHeader("X-Path", req.path);
        for (const auto& [name, value] : req.pathValues) {
          if (value.empty()) res.SetHeader("X-Empty-Value", name);
        }
        // The results are dropped: the calls only run the query decoding on whatever the target
        // holds, once with an empty name.
        static_cast<void>(req.QueryValue("q"));
        static_cast<void>(req.QueryValue(""));
      });
    }
    return r;
  }();
  return router;
}

http::Response serve(std::string method, std::string target, const Headers& headers) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = headers;
  http::Response res;
  appRouter().Serve(req, res);
  return res;
}

bool isControl(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (isControl(c)) return true;
  }
  return false;
}

// A decoded path with no empty, "." or ".." segment but a trailing slash.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::size_t start = 1;
  // The bound includes size() so that the empty piece after a trailing slash is looked at too. In
  // "/a/" it starts at 3, ends at 3 and is allowed; in "/a//b" the empty piece ends at 3 of 5, so
  // the path is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < n.size() && eq; ++i) {
      // Setting bit 0x20 makes ASCII letters of either case equal, so "ORIGIN" matches "Origin".
      eq = (n[i] | 0x20) == (name[i] | 0x20);
    }
    if (eq) return true;
  }
  return false;
}

std::vector<std::string> splitAllow(std::string_view allow) {
  std::vector<std::string> methods;
  while (!allow.empty()) {
    // "GET, HEAD" splits at 3 into "GET", then drops five bytes and takes "HEAD" whole. An empty
    // value gives no methods.
    const std::size_t comma = allow.find(", ");
    methods.emplace_back(allow.substr(0, comma));
    if (comma == std::string_view::npos) break;
    allow.remove_prefix(comma + 2);
  }
  return methods;
}

std::string checkRedirect(const std::string& method, const std::string& target,
                          const Headers& headers, const http::Response& res) {
  const std::string location = res.Header("Location");
  if (location.empty() || location.front() != '/') return "307 without a path: " + location;
  // A target holding "%0A" has no control byte itself, so a line break in Location would mean the
  // decoded byte got into a header. Targets with raw control bytes are exempt.
  if (!hasControl(target) && hasControl(location)) return "Location gained a control byte";
  // Only the path part counts: "/a?u=//b" passes because its "//" comes after the "?". Without a
  // query, find gives npos, which is larger than any position, so a "//" anywhere fails.
  if (location.find("//") != std::string::npos &&
      location.find("//") < location.find('?')) {
    return "Location path is not clean: " + location;
  }
  // The same method and headers are sent again, so a 403 or 405 is still a fair answer. A second
  // redirect or an undecodable path is not.
  const http::Response again = serve(method, location, headers);
  if (again.status == 307 || again.status == 400) {
    return "Location " + location + " gave " + std::to_string(again.status);
  }
  return "";
}

std::string checkRouted(const std::string& method, const std::string& target,
                        const Headers& headers, const http::Response& res) {
  const std::string path = res.Header("X-Path");
  if (!isClean(path)) return "routed an unclean path: " + path;
  if (!res.Header("X-Empty-Value").empty()) return "empty path value " + res.Header("X-Empty-Value");
  const std::string_view pattern = res.body;
  // The body is the pattern that ran, so the part before its first space is the route's method:
  // "GET /" gives "GET".
  const std::string_view routeMethod = pattern.substr(0, pattern.find(' '));
  if (routeMethod != method && !(method == "HEAD" && routeMethod == "GET")) {
    return method + " ran the route " + std::string(pattern);
  }
  if (method == "GET") {
    // Equal bodies mean that the same pattern ran. This relies on the router leaving the body of a
    // HEAD response in place.
    const http::Response head = serve("HEAD", target, headers);
    if (head.status != 200 || head.body != res.body) return "HEAD routes unlike GET";
  }
  return "";
}

std::string checkAllow(const std::string& target, const Headers& headers,
                       const http::Response& res) {
  const std::string allow = res.Header("Allow");
  if (allow.empty()) return "405 without Allow";
  for (const std::string& m : splitAllow(allow)) {
    const http::Response other = serve(m, target, headers);
    // 403 counts as routed: with an Origin header, a method such as POST can be refused although
    // its route exists.
    if (other.status != 200 && other.status != 403) {
      return "Allow names " + m + ", which gives " + std::to_string(other.status);
    }
  }
  return "";
}

}  // namespace

std::string Router(std::string_view data) {
  std::vector<std::string> lines;
  // The cap bounds the work for one input, and lines past the fortieth are ignored. The first pass
  // adds a line even for empty input, so lines[0] exists below.
  while (lines.size() < 40) {
    const std::size_t nl = data.find('\n');
    lines.emplace_back(data.substr(0, nl));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  const std::string method = lines[0];
  const std::string target = lines.size() > 1 ? lines[1] : "";
  Headers headers;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // A line without a colon becomes a name with an empty value. Otherwise the value keeps any
    // blank that follows the colon.
    const std::size_t colon = lines[i].find(':');
    headers.emplace_back(lines[i].substr(0, colon),
                         colon == std::string::npos ? "" : lines[i].substr(colon + 1));
  }

  const http::Response res = serve(method, target, headers);
  switch (res.status) {
    case 200: return checkRouted(method, target, headers, res);
    case 307: return checkRedirect(method, target, headers, res);
    case 400:
      // Without a "%" there is no escape that could be malformed, so a target that starts with "/"
      // must not give 400.
      if (!target.empty() && target.front() == '/' && target.find('%') == std::string::npos) {
        return "400 for a plain path";
      }
      return "";
    case 403:
      if (method == "GET" || method == "HEAD" || !hasHeader(headers, "Origin")) {
        return "403 without a cross-origin request";
      }
      return "";
    case 405: return checkAllow(target, headers, res);
    default:
      // "GET /" takes every path, so each path has a route or a 405.
      return "unexpected status " + std::to_string(res.status);
  }
}

}  // namespace tallowen::fuzz
