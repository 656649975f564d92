#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/connections.h"
#include "http/dispatcher.h"

namespace tallowen::http {

// Binds one address and accepts its connections, handing each to a session
// on the next of the session contexts in turn. An accept that fails for
// want of descriptors or memory is retried after a back-off (5 ms, doubling
// up to 1 s) for as long as it takes; any other accept error is passed to
// onFailure and ends accepting. It lives on its home context: accepting,
// the back-off and Close run there, and the session contexts must outlive
// its pending accept. Internal to the server.
class Listener {
 public:
  using Failure = std::function<void(std::string message)>;

  Listener(boost::asio::io_context& home, std::vector<boost::asio::io_context*> sessionContexts,
           Dispatcher& dispatcher, ConnectionSet& connections, Failure onFailure);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on "host:port" and starts accepting; port 0 picks a
  // free one, an empty host takes every interface (IPv6 and IPv4, or IPv4
  // alone). Fails with "listen tcp ADDR: ..." in the words of the step that
  // failed.
  Status Listen(const std::string& addr);
  // The bound port, or 0.
  int Port() const;
  // Stops accepting; on the home context (or when nothing runs it).
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowen::http
