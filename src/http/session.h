#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connections.h"
#include "http/dispatcher.h"

namespace tallowen::http {

// A socket bound to one I/O context's own executor: cheaper per operation
// than the type-erased executor of tcp::socket.
using SessionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves one accepted connection until it closes: reads requests (keep-
// alive, pipelining, chunked bodies, Expect: 100-continue, HTTP/1.0),
// answers those it cannot frame and closes, routes each on its header
// before reading its body (a refusal or a body over the route's limit is
// answered at once and the connection closed), runs the others through the
// dispatcher, and writes the replies in order, streamed ones as their pieces
// come. The limits of `connections` bound its times and sizes; a connection
// beyond their count is answered 503 and closed. While a handler that may
// block runs, a probe read watches the client: when it leaves, the
// request's cancellation flag is set. The connection lives on its socket's
// executor, listed in `connections` for its whole life; both objects must
// outlive it. The one file that includes Beast.
void StartSession(SessionSocket socket, Dispatcher& dispatcher, ConnectionSet& connections);

}  // namespace tallowen::http
