// The one file that knows sockets: Boost.Beast parses and writes HTTP/1.x,
// Boost.Asio runs the connections on a couple of I/O threads, and every
// request's handler runs on a thread of its own.
#include <utility>  // before Asio under -std=c++20

#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/address.h"
#include "http/handler_pool.h"

namespace tallowen::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr int kIoThreads = 2;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// A header value with line breaks turned into blanks, so that no handler can
// start a header line of its own.
std::string oneLine(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

class Session;

// Why a request is refused before it reaches the router.
struct Refusal {
  int status;
  std::string_view message;  // the plain-text body, without its newline
};

constexpr Refusal kUnsupportedCoding{501, "501 Not Implemented: unsupported transfer coding"};

// The framing faults of a parsed header that Beast lets through: more than
// one Host, none in HTTP/1.1, or a transfer coding other than "chunked"
// alone.
std::optional<Refusal> headerFault(const bhttp::request<bhttp::dynamic_body>& msg) {
  const auto hosts = msg.equal_range(bhttp::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  if (hostCount > 1) return Refusal{400, "400 Bad Request: more than one Host header"};
  if (hostCount == 0 && msg.version() >= 11) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  const auto codings = msg.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return std::nullopt;
  if (std::next(codings.first) != codings.second) return kUnsupportedCoding;
  bhttp::token_list tokens(codings.first->value());
  auto token = tokens.begin();
  if (token == tokens.end() || !beast::iequals(*token, "chunked") || ++token != tokens.end()) {
    return kUnsupportedCoding;
  }
  return std::nullopt;
}

// The method and target of a request line, as far as they are known.
struct RequestLine {
  std::string method, target;
};

// A request line "METHOD target HTTP/d.d" whose version Beast refused, for
// a 505; nullopt when the line is malformed in another way.
std::optional<RequestLine> otherVersionLine(std::string_view data) {
  const std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = data.substr(0, end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last <= first + 1) return std::nullopt;
  if (line.find(' ', first + 1) != last) return std::nullopt;
  const std::string_view version = line.substr(last + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return std::nullopt;
  }
  return RequestLine{std::string(line.substr(0, first)),
                     std::string(line.substr(first + 1, last - first - 1))};
}

// What the connections share: the router, the handler threads, the
// cancellation flags of the requests in flight, and the list of open
// connections that a graceful stop walks.
class Core {
 public:
  explicit Core(const Router& router) : router_(router) {}

  const Router& router() const { return router_; }

  // Runs the request's handler on a handler thread and hands the reply back
  // to the session.
  void Dispatch(std::shared_ptr<Session> session, Request req);
  // Sets the cancellation flag of every request in flight.
  void CancelAll() {
    std::lock_guard<std::mutex> lock(flagsMu_);
    for (auto& [id, flag] : flags_) flag->store(true);
  }
  void WaitHandlers() { pool_.WaitIdle(); }

  // Every session is listed from its start to its destruction.
  void AddSession(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard<std::mutex> lock(sessionsMu_);
    sessions_[s] = std::move(w);
  }
  void RemoveSession(Session* s) {
    std::lock_guard<std::mutex> lock(sessionsMu_);
    sessions_.erase(s);
    sessionsGone_.notify_all();
  }
  // From now on no connection reads a new request; idle ones close at once,
  // the others after the reply in flight.
  void BeginStop();
  bool Stopping() const { return stopping_.load(); }
  // Waits until every connection is closed, or the deadline passes.
  void WaitSessionsGone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(sessionsMu_);
    sessionsGone_.wait_until(lock, deadline, [this] { return sessions_.empty(); });
  }

 private:
  const Router& router_;
  HandlerPool pool_;
  std::mutex flagsMu_;
  std::uint64_t nextFlag_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> flags_;
  std::atomic<bool> stopping_{false};
  std::mutex sessionsMu_;
  std::condition_variable sessionsGone_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
};

// One connection: reads a request, runs its handler elsewhere while a probe
// read watches for the client leaving, writes the reply, and goes on while
// the connection is kept alive. Every step runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& core) : socket_(std::move(socket)), core_(core) {}
  ~Session() { core_.RemoveSession(this); }

  void Start() {
    core_.AddSession(this, weak_from_this());
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // Called from the handler thread.
  void PostReply(Response res) {
    net::post(socket_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->onReply(std::move(res));
    });
  }

  // The server stops: a connection that waits for a request it has not
  // begun to receive closes now.
  void PostStop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->parser_ && !self->parser_->got_some() && self->buffer_.size() == 0) self->close();
    });
  }

 private:
  void readHeader() {
    if (core_.Stopping()) return close();
    parser_.emplace();
    // Beast 1.74 refuses every sized body under body_limit(boost::none).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kHeaderLimit);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    const auto& msg = parser_->get();
    if (std::optional<Refusal> fault = headerFault(msg)) {
      return refuse(*fault, parsedLine());
    }
    const auto expect = msg.find(bhttp::field::expect);
    if (msg.version() >= 11 && expect != msg.end() &&
        beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->onReadError(ec);
                        self->dispatch();
                      });
  }

  // A connection that ends between or inside requests is closed quietly; a
  // request that cannot be parsed is answered and the connection closed.
  void onReadError(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() || peerClosed_) {
      return close();
    }
    if (ec == bhttp::error::header_limit) {
      return refuse({431, "431 Request Header Fields Too Large"}, {});
    }
    if (ec == bhttp::error::bad_version) {
      const auto data = static_cast<const char*>(buffer_.data().data());
      if (std::optional<RequestLine> line = otherVersionLine({data, buffer_.size()})) {
        return refuse({505, "505 HTTP Version Not Supported"}, *line);
      }
    }
    const RequestLine line = parsedLine();
    // Beast refuses a second Transfer-Encoding line as it refuses one after
    // Content-Length; only the latter is a conflict of lengths.
    if (ec == bhttp::error::bad_transfer_encoding &&
        parser_->get().find(bhttp::field::content_length) == parser_->get().end()) {
      return refuse(kUnsupportedCoding, line);
    }
    refuse({400, "400 Bad Request"}, line);
  }

  // The request line as the parser has it: empty until it was read whole.
  RequestLine parsedLine() const {
    const auto& msg = parser_->get();
    return {std::string(msg.method_string()), std::string(msg.target())};
  }

  // Answers with an error, in the router's form for the target, and closes.
  void refuse(Refusal why, const RequestLine& line) {
    version_ = 11;
    keepAlive_ = false;
    head_ = line.method == "HEAD";
    // A 5xx reply is kept for errors that carry the API's JSON body, which
    // a reply to HEAD cannot; HEAD gets the plain 400 instead.
    if (head_ && why.status >= 500) why = {400, "400 Bad Request"};
    reply_ = Response();
    core_.router().WriteError(line.method, line.target, why.status, why.message, reply_);
    parser_.reset();
    writeReply();
  }

  void dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = beast::buffers_to_string(msg.body().data());
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version() >= 11 ? 11 : 10;
    keepAlive_ = msg.keep_alive();
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    req.cancelled = cancelled_;
    replyReady_ = false;
    core_.Dispatch(shared_from_this(), std::move(req));
    startProbe();
  }

  // A one-byte read while the handler runs: end-of-file or a reset means the
  // client left; a byte is the start of a pipelined request and stays in the
  // buffer for the next read.
  void startProbe() {
    probing_ = true;
    socket_.async_read_some(buffer_.prepare(1), [self = shared_from_this()](error_code ec,
                                                                            std::size_t n) {
      self->onProbe(ec, n);
    });
  }

  void onProbe(error_code ec, std::size_t n) {
    probing_ = false;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != net::error::operation_aborted) {
      cancelled_->store(true);
      peerClosed_ = true;
      peerReset_ = ec != net::error::eof;
    }
    if (replyReady_) writeReply();
  }

  void onReply(Response res) {
    reply_ = std::move(res);
    replyReady_ = true;
    if (probing_) {
      // The probe completes (aborted) and then writes the reply.
      error_code ignored;
      static_cast<void>(socket_.cancel(ignored));  // a failed cancel leaves the probe to end
      return;
    }
    writeReply();
  }

  void writeReply() {
    if (peerReset_) return close();
    int status = reply_.status;
    if (status < 100 || status > 999) status = 500;
    res_.emplace();
    res_->result(static_cast<unsigned>(status));
    res_->version(version_);
    for (auto& [name, value] : reply_.headers) res_->insert(name, oneLine(std::move(value)));
    if (res_->find(bhttp::field::date) == res_->end()) res_->set(bhttp::field::date, httpDate());
    res_->body() = std::move(reply_.body);
    reply_ = Response();
    res_->prepare_payload();
    keepOpen_ = keepAlive_ && !peerClosed_ && !core_.Stopping();
    res_->keep_alive(keepOpen_);
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); };
    if (head_) {
      // The headers carry the Content-Length of the body that GET would send.
      serializer_.emplace(*res_);
      bhttp::async_write_header(socket_, *serializer_, std::move(done));
    } else {
      bhttp::async_write(socket_, *res_, std::move(done));
    }
  }

  void onWritten(error_code ec) {
    serializer_.reset();
    res_.reset();
    if (ec) return close();
    if (!keepOpen_) return closeGracefully();
    readHeader();
  }

  // Sends end-of-file, then reads until the client closes too, so that data
  // it still sends cannot make the kernel reset the connection before the
  // client has read the reply.
  void closeGracefully() {
    error_code ignored;
    static_cast<void>(socket_.shutdown(tcp::socket::shutdown_send, ignored));  // closing anyway
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(drainBuffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    static_cast<void>(socket_.close(ignored));  // nothing is left to do on this connection
  }

  tcp::socket socket_;
  Core& core_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::dynamic_body>> parser_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  Response reply_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  bool keepOpen_ = false;
  bool probing_ = false;
  bool replyReady_ = false;
  bool peerClosed_ = false;
  bool peerReset_ = false;
  std::size_t drained_ = 0;
  char drainBuffer_[4096];
};

void Core::BeginStop() {
  stopping_.store(true);
  // Taken out under the lock and told outside it: dropping the last
  // reference to a session removes it from the list, under the same lock.
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(sessionsMu_);
    for (auto& [raw, weak] : sessions_) {
      if (std::shared_ptr<Session> session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->PostStop();
}

void Core::Dispatch(std::shared_ptr<Session> session, Request req) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(flagsMu_);
    id = nextFlag_++;
    flags_[id] = std::const_pointer_cast<std::atomic<bool>>(req.cancelled);
  }
  pool_.Submit([this, id, session = std::move(session), req = std::move(req)]() mutable {
    Response res;
    // A handler that throws costs its own request only.
    try {
      router_.Serve(req, res);
    } catch (const std::exception& e) {
      base::Log(std::string("http: handler failed: ") + e.what());
      res = Response();
      PlainError(res, 500, "500 Internal Server Error\n");
    }
    {
      std::lock_guard<std::mutex> lock(flagsMu_);
      flags_.erase(id);
    }
    session->PostReply(std::move(res));
  });
}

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
         ec == boost::system::errc::connection_aborted ||
         ec == boost::system::errc::interrupted;
}

}  // namespace

struct Server::Impl {
  explicit Impl(const Router& router) : core(router) {}

  Status Listen(const std::string& addr);
  error_code bind(const tcp::endpoint& endpoint, bool dualStack, std::string* op);
  void accept();
  void onAcceptError(const error_code& ec);
  void fail(std::string message);
  void runIo(net::io_context& context);

  Core core;
  std::string addr;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  std::optional<Error> failure;
  std::vector<std::thread> threads;
  std::chrono::milliseconds backoff{0};
  // Declared after everything the connections use, so that it goes first,
  // and before the objects that live on it, so that they go before it.
  //
  // One context per I/O thread, run by that thread alone: a connection stays
  // on one thread for its whole life, so a reply posted from a handler wakes
  // exactly that thread and no completion is handed between I/O threads.
  //
  // The listener's context is the last, so that it goes first: its pending
  // accept holds a socket bound to another context's strand, and that
  // context must still exist when the accept is destroyed.
  std::array<net::io_context, kIoThreads> iocs;
  net::io_context& ioc = iocs.back();  // the listener's
  std::size_t nextIoc = 0;             // used on the listener's thread only
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
};

error_code Server::Impl::bind(const tcp::endpoint& endpoint, bool dualStack, std::string* op) {
  error_code ec;
  tcp::acceptor a(ioc);
  *op = "socket";
  if (a.open(endpoint.protocol(), ec)) return ec;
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

Status Server::Impl::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  if (acceptor) return Error(prefix + "already listening");
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return hp.error().WithPrefix(prefix);
  const std::string port = hp->port.empty() ? "0" : hp->port;

  tcp::resolver resolver(ioc);
  error_code ec;
  std::string op;
  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone
    // on a machine without IPv6.
    auto found = resolver.resolve("::", port, tcp::resolver::numeric_host | tcp::resolver::passive,
                                  ec);
    if (ec) return Error(prefix + "lookup port " + port + ": " + ec.message());
    const unsigned short portNumber = found.begin()->endpoint().port();
    ec = bind(tcp::endpoint(net::ip::address_v6::any(), portNumber), true, &op);
    if (ec && familyMissing(ec)) {
      ec = bind(tcp::endpoint(net::ip::address_v4::any(), portNumber), false, &op);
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
    ec = bind(endpoint, false, &op);
  }
  if (ec) return Error(prefix + op + ": " + ec.message());
  addr = address;
  retry.emplace(ioc);
  accept();
  return Status::Ok();
}

void Server::Impl::accept() {
  net::io_context& home = iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(net::make_strand(home), [this](error_code ec, tcp::socket socket) {
    if (ec) return onAcceptError(ec);
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    static_cast<void>(socket.set_option(tcp::no_delay(true), ignored));  // latency only
    std::make_shared<Session>(std::move(socket), core)->Start();
    accept();
  });
}

void Server::Impl::onAcceptError(const error_code& ec) {
  if (ec == net::error::operation_aborted || core.Stopping()) return;
  if (!temporaryAcceptError(ec)) return fail("accept tcp " + addr + ": " + ec.message());
  // Out of file descriptors or memory: wait for some to come free, as long
  // as it takes, rather than give up serving.
  backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(backoff * 2, std::chrono::milliseconds(1000));
  base::Log("http: Accept error: " + ec.message() + "; retrying in " +
            std::to_string(backoff.count()) + "ms");
  retry->expires_after(backoff);
  retry->async_wait([this](error_code waited) {
    if (!waited) accept();
  });
}

void Server::Impl::fail(std::string message) {
  std::lock_guard<std::mutex> lock(mu);
  if (!failure) failure = Error(std::move(message));
  cv.notify_all();
}

void Server::Impl::runIo(net::io_context& context) {
  while (true) {
    // An exception that escapes a completion handler ends only the
    // connection whose handler threw; the loop goes on with the others.
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      base::Log(std::string("http: ") + e.what());
    }
  }
}

Server::Server(const Router& router) : impl_(new Impl(router)) {}

Server::~Server() {
  Stop();
  delete impl_;
}

Status Server::Listen(const std::string& addr) { return impl_->Listen(addr); }

int Server::Port() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  const tcp::endpoint endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Start() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (net::io_context& context : impl_->iocs) {
    impl_->work.push_back(net::make_work_guard(context));
    impl_->threads.emplace_back([this, &context] { impl_->runIo(context); });
  }
}

Status Server::Run() {
  if (!impl_->acceptor) return Error("http: Run called before a successful Listen");
  Start();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped || impl_->failure.has_value(); });
  if (impl_->failure) return *impl_->failure;
  return Status::Ok();
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  impl_->work.clear();
  for (net::io_context& context : impl_->iocs) context.stop();
  for (std::thread& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // No request is read any more: the clients of those still running are
  // gone as far as their handlers are concerned.
  impl_->core.CancelAll();
  impl_->core.WaitHandlers();
  if (impl_->acceptor) {
    error_code ignored;
    static_cast<void>(impl_->acceptor->close(ignored));  // the listener is done with
  }
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->started || impl_->stopped) return Stop();
  }
  impl_->core.BeginStop();
  // The listener is closed on its own thread, where its accept runs.
  auto closed = std::make_shared<std::promise<void>>();
  net::post(impl_->ioc, [this, closed] {
    error_code ignored;
    if (impl_->acceptor) static_cast<void>(impl_->acceptor->close(ignored));  // stops accepting
    if (impl_->retry) impl_->retry->cancel();
    closed->set_value();
  });
  closed->get_future().wait_until(deadline);
  impl_->core.WaitSessionsGone(deadline);
  Stop();
}

Status ListenAndServe(const std::string& addr, const Router& router) {
  Server server(router);
  if (Status s = server.Listen(addr); !s) return s;
  return server.Run();
}

}  // namespace tallowen::http
