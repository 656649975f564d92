#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/connections.h"
#include "http/router.h"

namespace tallowen::http {

// Serves plain HTTP/1.1 (keep-alive, pipelining, chunked bodies, HTTP/1.0)
// on addr ("host:port"; an empty host listens on every interface, IPv6 and
// IPv4) until the listener fails, and returns that failure. A handler
// registered as one that may block runs on a thread of its own, so it never
// delays another request, and when its client closes the connection while
// it runs, the request's cancellation flag is set; the other handlers run
// at once on the I/O thread that read the request, and again on a thread of
// their own when they would have had to wait there. Clients are held to the
// default Limits and to each route's body limit.
Status ListenAndServe(const std::string& addr, const Router& router);

// The same as an object, for tests and test services: Listen binds (port 0
// picks a free one), Port tells which, and Run or Start serve until Stop or
// a listener failure.
class Server {
 public:
  explicit Server(const Router& router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; port 0 picks a free one.
  Status Listen(const std::string& addr);
  int Port() const;
  // Serves until Stop or a listener failure; blocks.
  Status Run();
  // Starts Run on background threads and returns at once.
  void Start();
  // Stops serving: no request is read any more, the cancellation flags of
  // the requests in flight are set and Stop waits for their handlers to
  // return. Stopping twice is harmless; the destructor stops.
  void Stop();
  // Stops gracefully: no connection is accepted and no new request read,
  // connections waiting for one close, and the requests in flight have up to
  // `grace` to finish and send their replies (with "Connection: close").
  // Those still running then are cancelled, and each is answered before its
  // connection closes: with its own reply when it succeeded all the same,
  // else 503 "server is stopping" in the router's error form. Then Stop.
  // Run then returns success. Safe to call from any thread.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowen::http
