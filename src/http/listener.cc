/*
 * Opens one listening TCP socket and hands each accepted connection to a session, spreading the
 * sessions over several I/O contexts in turn. Listening resolves the address, binds it and starts
 * the first accept; from then on each completed accept starts the next, so one is pending at a
 * time. Temporary errors put a timer between two accepts, and a lasting one ends the chain and
 * goes to the failure callback. Closing cancels both the accept and the timer.
 */
#include "http/listener.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <utility>  // before Asio under -std=c++20

#include "base/log.h"
#include "http/address.h"
#include "http/session.h"

namespace tallowen::http {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Errors that show the machine has no usable IPv6; they allow the fallback to IPv4 when listening
// on every interface.
bool familyMissing(const error_code& ec) {
  return ec == boost::system::errc::address_family_not_supported ||
         ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::protocol_not_supported;
}

// Accept errors that pass when the system has resources again.
bool temporaryAcceptError(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space ||
         ec == boost::system::errc::not_enough_memory ||
         ec == boost::system::errc::connection_aborted || ec == boost::system::errc::interrupted;
}

}  // namespace

// The pending accept and timer handlers hold a plain pointer to this object and do not keep it
// alive. The contexts, dispatcher and connection set are referenced, not owned, so they must
// outlive their use here.
struct Listener::Impl {
  Impl(net::io_context& home, std::vector<net::io_context*> contexts, Dispatcher& dispatcher,
       ConnectionSet& connections, Failure onFailure)
      : home(home),
        contexts(std::move(contexts)),
        dispatcher(dispatcher),
        connections(connections),
        onFailure(std::move(onFailure)),
        retry(home) {}

  error_code bind(const tcp::endpoint& endpoint, bool dualStack, std::string* op);
  void accept();
  void onAcceptError(const error_code& ec);

  net::io_context& home;
  std::vector<net::io_context*> contexts;
  Dispatcher& dispatcher;
  ConnectionSet& connections;
  Failure onFailure;
  std::string addr;
  // Empty until a bind has fully succeeded, which is also how a second Listen is recognised.
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  std::size_t next = 0;  // the context of the next session
  bool closed = false;
};

Listener::Listener(net::io_context& home, std::vector<net::io_context*> sessionContexts,
                   Dispatcher& dispatcher, ConnectionSet& connections, Failure onFailure)
    : impl_(std::make_unique<Impl>(home, std::move(sessionContexts), dispatcher, connections,
                                   std::move(onFailure))) {}

Listener::~Listener() = default;

// Before a step that can fail, op is set to the name used for it in the error message.
error_code Listener::Impl::bind(const tcp::endpoint& endpoint, bool dualStack, std::string* op) {
  error_code ec;
  // Built as a local and moved into the member only after listen succeeds: a failed attempt closes
  // its own socket and leaves room for another try.
  tcp::acceptor a(home);
  *op = "socket";
  if (a.open(endpoint.protocol(), ec)) return ec;
  // This must precede bind, as the system does not let the option change on a bound socket.
  if (dualStack && a.set_option(net::ip::v6_only(false), ec)) return ec;
  *op = "setsockopt";
  if (a.set_option(net::socket_base::reuse_address(true), ec)) return ec;
  *op = "bind";
  if (a.bind(endpoint, ec)) return ec;
  *op = "listen";
  if (a.listen(net::socket_base::max_listen_connections, ec)) return ec;
  acceptor.emplace(std::move(a));
  return ec;
}

Status Listener::Listen(const std::string& address) {
  Impl& d = *impl_;
  const std::string prefix = "listen tcp " + address + ": ";
  if (d.acceptor) return Error(prefix + "already listening");
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return hp.error().WithPrefix(prefix);
  // Port 0 lets the system choose a free port, which Port() then reports.
  const std::string port = hp->port.empty() ? "0" : hp->port;

  tcp::resolver resolver(d.home);
  error_code ec;
  std::string op;
  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone
    // on a machine without IPv6.
    auto found =
        resolver.resolve("::", port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
    if (ec) return Error(prefix + "lookup port " + port + ": " + ec.message());
    // The lookup serves only to turn the port text into a number; the address it returns is not
    // used.
    const unsigned short portNumber = found.begin()->endpoint().port();
    ec = d.bind(tcp::endpoint(net::ip::address_v6::any(), portNumber), true, &op);
    // Other failures, such as a port in use, are reported as they are and do not lead to an IPv4
    // attempt.
    if (ec && familyMissing(ec)) {
      ec = d.bind(tcp::endpoint(net::ip::address_v4::any(), portNumber), false, &op);
    }
  } else {
    auto found = resolver.resolve(hp->host, port, tcp::resolver::passive, ec);
    if (ec) return Error(prefix + "lookup " + hp->host + ": " + ec.message());
    tcp::endpoint endpoint = found.begin()->endpoint();
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    ec = d.bind(endpoint, false, &op);
  }
  if (ec) return Error(prefix + op + ": " + ec.message());
  // Set before the first accept, because the message for a failed accept includes it.
  d.addr = address;
  d.accept();
  return Status::Ok();
}

int Listener::Port() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  // Asks the socket itself, so a port the system chose is seen; once the acceptor is closed this
  // fails and the result is 0.
  const tcp::endpoint endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::Close() {
  // A plain flag without a lock: Close must not run at the same time as the handlers of home.
  impl_->closed = true;
  impl_->retry.cancel();
  error_code ignored;
  if (impl_->acceptor) static_cast<void>(impl_->acceptor->close(ignored));  // stops accepting
}

// Takes the contexts in rotation, so there must be at least one: with 3 of them, a counter of 4
// picks index 1. A retry after an error moves the counter on as well.
void Listener::Impl::accept() {
  // Each context is run by one thread alone, so a session needs no strand.
  net::io_context& context = *contexts[next++ % contexts.size()];
  // The new socket belongs to the chosen context, but this handler runs on home, where the
  // acceptor lives.
  acceptor->async_accept(context, [this](error_code ec, SessionSocket socket) {
    if (ec) return onAcceptError(ec);
    // One success ends the series, so the next shortage starts again from the shortest wait.
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    static_cast<void>(socket.set_option(tcp::no_delay(true), ignored));  // latency only
    StartSession(std::move(socket), dispatcher, connections);
    accept();
  });
}

void Listener::Impl::onAcceptError(const error_code& ec) {
  // An accept started on an already closed acceptor fails with another code than
  // operation_aborted; the flag keeps that from being reported as a failure.
  if (ec == net::error::operation_aborted || closed) return;
  if (!temporaryAcceptError(ec)) return onFailure("accept tcp " + addr + ": " + ec.message());
  // Out of file descriptors or memory: wait for some to come free, as long
  // as it takes, rather than give up serving.
  backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(backoff * 2, std::chrono::milliseconds(1000));
  base::Log("http: Accept error: " + ec.message() + "; retrying in " +
            std::to_string(backoff.count()) + "ms");
  // Repeated errors wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time, since 1280 is
  // over the cap.
  retry.expires_after(backoff);
  retry.async_wait([this](error_code waited) {
    // Cancelling cannot recall a wait that has already expired, so the flag is tested besides the
    // error.
    if (!waited && !closed) accept();
  });
}

}  // namespace tallowen::http
