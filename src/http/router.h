#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace tallowen::http {

using HandlerFunc = std::function<void(const Request&, Response&)>;

// Matches requests to handlers by method and path pattern.
//
// Patterns are "METHOD /path" with one-segment wildcards ("{date}", "{id}")
// that match exactly one non-empty segment; "GET /" matches every path. The
// most specific pattern wins. GET routes also answer HEAD (the server drops
// the body). A method that no route takes for the path gets 405 with an
// Allow header; a non-canonical path (//, /./, /../) gets 307 to its cleaned
// form with the query kept; a request other than GET or HEAD whose Origin
// names another origin than "http://" + Host gets 403 before any handler.
class Router {
 public:
  // Registers a pattern; patterns are registered once at start-up.
  void Handle(std::string_view pattern, HandlerFunc handler);

  // Routes one request and fills the response. Sets req.path, req.query
  // and req.pathValues before calling the handler. A target that is not a
  // path (or has a malformed escape) gets 400.
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    bool catchAll = false;              // the pattern "/"
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tallowen::http
