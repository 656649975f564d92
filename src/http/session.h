#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/connections.h"
#include "http/dispatcher.h"

namespace tallowen::http {

// Serves one accepted connection until it closes: reads requests (keep-
// alive, pipelining, chunked bodies, Expect: 100-continue, HTTP/1.0),
// answers those it cannot frame and closes, runs the others through the
// dispatcher, and writes the replies in order. While a handler that may
// block runs, a probe read watches the client: when it leaves, the
// request's cancellation flag is set. The connection lives on its socket's
// executor, listed in `connections` for its whole life; both objects must
// outlive it. The one file that includes Beast.
void StartSession(boost::asio::ip::tcp::socket socket, Dispatcher& dispatcher,
                  ConnectionSet& connections);

}  // namespace tallowen::http
