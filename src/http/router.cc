#include "http/router.h"

#include <cctype>
#include <set>

namespace tallowen::http {

namespace {

constexpr std::string_view kCrossOriginBody = "{\"error\":\"cross-origin request refused\"}\n";

bool isWildcard(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The texts between the slashes of a path that starts with '/': "/" gives
// one empty segment, "/a/" gives "a" and "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Splits a request target into its path and its raw query. An absolute
// target ("http://host/p") yields its path; anything else that does not
// start with '/' cannot be routed.
bool splitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  const std::size_t mark = target.find('?');
  *query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  std::string_view p = target.substr(0, mark);
  if (p.empty() || p.front() != '/') {
    const std::size_t scheme = p.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : p.substr(0, scheme)) {
      if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    }
    const std::size_t slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  *path = p;
  return true;
}

// The lexically cleaned form of a path: no empty, "." or ".." segments
// (".." above the root stays at the root); a trailing slash is kept.
std::string cleanPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return cleanPath("/" + path);
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitSegments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  for (std::string_view segment : kept) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

// Whether cleanPath would leave the path as it is: it starts with '/' and
// has no empty (but a trailing), "." or ".." segment. Most paths are, and
// this check allocates nothing.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t start = 1;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    start = slash + 1;
  }
}

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Whether a state-changing request comes from a page of another origin.
bool crossOrigin(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Origin")) return !EqualFold(value, "http://" + req.Header("Host"));
  }
  return false;
}

}  // namespace

void Router::Handle(std::string_view pattern, HandlerFunc handler, Blocking blocking) {
  Pattern route;
  std::string_view path = pattern;
  if (!pattern.empty() && pattern.front() != '/') {
    const std::size_t blank = pattern.find(' ');
    route.method = std::string(pattern.substr(0, blank));
    path = blank == std::string_view::npos ? "/" : pattern.substr(blank + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path == "/") {
    route.catchAll = true;
  } else {
    for (std::string_view segment : splitSegments(path)) route.segments.emplace_back(segment);
  }
  route.handler = std::move(handler);
  route.blocking = blocking;
  routes_.push_back(std::move(route));
}

namespace {

// Whether a route's path matches the decoded segments; fills the wildcards.
template <class RouteT>
bool matchPath(const RouteT& route, const std::vector<std::string>& segments,
               std::map<std::string, std::string>* values) {
  if (route.catchAll) return true;
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isWildcard(want) ? segments[i].empty() : want != segments[i]) return false;
  }
  if (values) {
    values->clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (isWildcard(want)) (*values)[want.substr(1, want.size() - 2)] = segments[i];
    }
  }
  return true;
}

// Whether route a is more specific than route b, both matching the same
// path: the catch-all loses to everything, and at the first segment where
// they differ a literal beats a wildcard.
template <class RouteT>
bool moreSpecific(const RouteT& a, const RouteT& b) {
  if (a.catchAll || b.catchAll) return !a.catchAll && b.catchAll;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const bool aWild = isWildcard(a.segments[i]);
    const bool bWild = isWildcard(b.segments[i]);
    if (aWild != bWild) return bWild;
  }
  return false;
}

}  // namespace

void Router::AllowHosts(HostAllowList hosts) { hosts_ = std::move(hosts); }

void Router::CheckPeers(PeerCheck check) { peerCheck_ = std::move(check); }

void Router::SetErrorForm(ErrorForm form) { errorForm_ = std::move(form); }

void Router::WriteError(std::string_view method, std::string_view target, int status,
                        std::string_view message, Response& res) const {
  std::string_view raw, query;
  std::string path;
  // A target that cannot be decoded leaves the path empty.
  if (splitTarget(target, &raw, &query)) static_cast<void>(PercentDecode(raw, false, &path));
  if (errorForm_ && method != "HEAD") return errorForm_(path, status, message, res);
  PlainError(res, status, std::string(message) + "\n");
}

void Router::Serve(Request& req, Response& res) const {
  if (const Match match = Route(req, res); match.handler) (*match.handler)(req, res);
}

Router::Match Router::Route(Request& req, Response& res) const {
  if (hosts_) {
    const std::string* host = req.FindHeader("Host");
    if (host != nullptr && !hosts_->Allows(*host)) {
      WriteError(req.method, req.target, 403, "unknown host", res);
      return {};
    }
  }
  if (peerCheck_) {
    std::string_view raw, ignored;
    std::string path;
    // A target that cannot be decoded is checked with an empty path.
    if (splitTarget(req.target, &raw, &ignored)) static_cast<void>(PercentDecode(raw, false, &path));
    if (!peerCheck_(req, path, res)) return {};
  }
  if (crossOrigin(req)) {
    res.status = 403;
    res.SetHeader("Content-Type", "application/json");
    res.body = std::string(kCrossOriginBody);
    return {};
  }
  std::string_view rawPath, query;
  std::string decoded;
  if (!splitTarget(req.target, &rawPath, &query) || !PercentDecode(rawPath, false, &decoded)) {
    PlainError(res, 400, "400 Bad Request\n");
    return {};
  }
  req.query = std::string(query);
  // Checked on the decoded path, so that "%2e%2e" is caught as well as "..".
  if (!isClean(decoded)) {
    const std::string clean = cleanPath(decoded);
    res.status = 307;
    res.SetHeader("Location", escapePath(clean) + (query.empty() ? "" : "?" + req.query));
    return {};
  }
  req.path = decoded;

  // Segments are split before decoding, so an escaped slash stays inside one.
  std::vector<std::string> segments;
  for (std::string_view raw : splitSegments(rawPath)) {
    std::string segment;
    static_cast<void>(PercentDecode(raw, false, &segment));  // the whole path decoded
    segments.push_back(std::move(segment));
  }

  auto best = [&](auto accepts) -> const Pattern* {
    const Pattern* found = nullptr;
    for (const Pattern& route : routes_) {
      if (!accepts(route) || !matchPath(route, segments, nullptr)) continue;
      if (!found || moreSpecific(route, *found)) found = &route;
    }
    return found;
  };
  const Pattern* route = best([&](const Pattern& r) { return r.method == req.method; });
  if (!route && req.method == "HEAD") {
    route = best([](const Pattern& r) { return r.method == "GET"; });
  }
  if (!route) route = best([](const Pattern& r) { return r.method.empty(); });
  if (route) {
    static_cast<void>(matchPath(*route, segments, &req.pathValues));
    return {&route->handler, route->blocking};
  }

  std::set<std::string> allowed;
  for (const Pattern& r : routes_) {
    if (!matchPath(r, segments, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    PlainError(res, 404, "404 page not found\n");
    return {};
  }
  std::string allow;
  for (const std::string& method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  PlainError(res, 405, "Method Not Allowed\n");
  res.SetHeader("Allow", allow);
  return {};
}

}  // namespace tallowen::http
