#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"
#include "http/message.h"

namespace tallowen::http {

using HandlerFunc = std::function<void(const Request&, Response&)>;

// Whether a handler may block: wait on another service, a disk sync or a
// lock that another program can hold. The server runs such a handler on a
// thread of its own and the others at once on the thread that read the
// request, so a short handler costs no hand-off between threads. There a
// short handler is told that it may not wait (Request::mayWait); one that
// would have to throws WouldWait and runs again on a thread.
enum class Blocking { kNo, kMay };

// The largest request body a route takes unless its registration says
// otherwise. A longer body is refused 413 before it is read.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

// Writes an error that is raised before any handler runs (an unknown host,
// a request the server cannot take) for a request to `path`.
using ErrorForm =
    std::function<void(std::string_view path, int status, std::string_view message, Response&)>;

// Decides whether the client of a request may be served at all, given the
// request and its percent-decoded path (empty when the target cannot be
// decoded). Returns false after writing the refusal into the response.
using PeerCheck = std::function<bool(const Request& req, std::string_view path, Response& res)>;

// Matches requests to handlers by method and path pattern.
//
// Patterns are "METHOD /path" with one-segment wildcards ("{date}", "{id}")
// that match exactly one non-empty segment; "GET /" matches every path. The
// most specific pattern wins. GET routes also answer HEAD (the server drops
// the body). A method that no route takes for the path gets 405 with an
// Allow header; a non-canonical path (//, /./, /../) gets 307 to its cleaned
// form with the query kept; a request other than GET or HEAD whose Origin
// names another origin than "http://" + Host gets 403 before any handler.
// Once AllowHosts is called, a request whose Host header names none of the
// allowed hosts gets 403 "unknown host" before anything else; a request
// without Host (HTTP/1.0) passes. Once CheckPeers is called, the check runs
// next, and a request it refuses gets its refusal.
class Router {
 public:
  // Registers a pattern; patterns are registered once at start-up. A body
  // longer than bodyLimit bytes is refused before the handler runs.
  void Handle(std::string_view pattern, HandlerFunc handler, Blocking blocking = Blocking::kNo,
              std::size_t bodyLimit = kDefaultBodyLimit);

  // Serves only requests whose Host the list allows. Called at start-up.
  void AllowHosts(HostAllowList hosts);
  // Serves only requests that the check lets through. Called at start-up.
  void CheckPeers(PeerCheck check);
  // Replaces the form of the errors raised before any handler; the default
  // is PlainError with the message and a newline. Called at start-up.
  void SetErrorForm(ErrorForm form);
  // Writes such an error, in the form set, for a request with that method
  // and raw target. A reply to HEAD carries no body, so it keeps the plain
  // form whatever the form set.
  void WriteError(std::string_view method, std::string_view target, int status,
                  std::string_view message, Response& res) const;

  // The handler a request is routed to, whether it may block and the
  // longest body it takes; no handler when the router answered the request
  // itself.
  struct Match {
    const HandlerFunc* handler = nullptr;
    Blocking blocking = Blocking::kNo;
    std::size_t bodyLimit = kDefaultBodyLimit;
  };
  // Routes one request without running its handler, on its header alone
  // (the body is not looked at, so the server routes before reading it):
  // sets req.path,
  // req.query and req.pathValues and returns the handler, or fills the
  // response with the router's own answer (a refusal, a redirect, 404, 405,
  // or 400 for a target that is not a path or has a malformed escape).
  Match Route(Request& req, Response& res) const;
  // Route, then the handler when there is one.
  void Serve(Request& req, Response& res) const;

 private:
  struct Pattern {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    bool catchAll = false;              // the pattern "/"
    HandlerFunc handler;
    Blocking blocking = Blocking::kNo;
    std::size_t bodyLimit = kDefaultBodyLimit;
  };
  std::vector<Pattern> routes_;
  std::optional<HostAllowList> hosts_;
  PeerCheck peerCheck_;
  ErrorForm errorForm_;
};

}  // namespace tallowen::http
