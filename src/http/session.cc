// One connection, with Boost.Beast parsing and writing HTTP/1.x.
#include "http/session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio under -std=c++20
#include <vector>

#include "http/framing.h"

namespace tallowen::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header's text for now; formatted once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt || text.empty()) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    text.assign(buffer, std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc));
    cachedAt = now;
  }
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

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(SessionSocket socket, Dispatcher& dispatcher, ConnectionSet& connections)
      : socket_(std::move(socket)), dispatcher_(dispatcher), connections_(connections) {}
  ~Session() override { connections_.Remove(this); }

  void Start() {
    clientAddress_ = clientAddress();
    connections_.Add(this, weak_from_this());
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // A connection that waits for a request it has not begun to receive
  // closes; any other finishes its request first.
  void Stop() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::kReading && self->parser_ && !self->parser_->got_some() &&
          self->buffer_.size() == 0) {
        self->close();
      }
    });
  }

 private:
  // Where the connection is; each phase has its own handlers below.
  enum class Phase {
    kReading,   // a request is read: its header, then its body
    kHandling,  // a handler that may block runs elsewhere; the probe read watches
    kWriting,   // a reply is written
    kDraining,  // end-of-file sent; what the client still sends is read away
    kClosed,
  };
  // What the client did to its end of the connection.
  enum class Peer { kOpen, kHalfClosed, kReset };
  // The facts of the request being answered that shape its reply.
  struct Exchange {
    unsigned version = 11;
    bool head = false;
    bool keepAlive = false;
    bool keepOpen = false;  // decided when the reply is written
  };

  // The client's address as text, an IPv4-mapped one in its IPv4 form;
  // empty when the socket cannot tell.
  std::string clientAddress() const {
    error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    if (ec) return "";
    net::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    return address.to_string(ec);
  }

  // --- reading ---------------------------------------------------------

  void readHeader() {
    if (connections_.Stopping()) return close();
    phase_ = Phase::kReading;
    parser_.emplace();
    // Beast 1.74 refuses every sized body under body_limit(boost::none).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kHeaderLimit);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    const auto& msg = parser_->get();
    int hosts = 0;
    std::vector<std::string_view> codings;
    for (const auto& field : msg) {
      if (field.name() == bhttp::field::host) ++hosts;
      if (field.name() == bhttp::field::transfer_encoding) {
        codings.emplace_back(field.value().data(), field.value().size());
      }
    }
    if (std::optional<Refusal> fault = HeaderFault(msg.version(), hosts, codings)) {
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
    if (parser_->is_done()) return serve();
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->onReadError(ec);
                        self->serve();
                      });
  }

  // A connection that ends between or inside requests is closed quietly; a
  // request that cannot be parsed is answered and the connection closed.
  void onReadError(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return close();
    }
    if (ec == bhttp::error::header_limit) return refuse(kHeaderTooLarge, {});
    if (ec == bhttp::error::bad_version) {
      const auto data = static_cast<const char*>(buffer_.data().data());
      if (std::optional<RequestLine> line = OtherVersionLine({data, buffer_.size()})) {
        return refuse(kUnsupportedVersion, *line);
      }
    }
    // Beast refuses a second Transfer-Encoding line as it refuses one after
    // Content-Length; only the latter is a conflict of lengths.
    if (ec == bhttp::error::bad_transfer_encoding &&
        parser_->get().find(bhttp::field::content_length) == parser_->get().end()) {
      return refuse(kUnsupportedCoding, parsedLine());
    }
    refuse(kBadRequest, parsedLine());
  }

  // The request line as the parser has it: empty until it was read whole.
  RequestLine parsedLine() const {
    const auto& msg = parser_->get();
    return {std::string(msg.method_string()), std::string(msg.target())};
  }

  // Answers with an error, in the router's form for the target, and closes.
  void refuse(Refusal why, const RequestLine& line) {
    parser_.reset();
    exchange_ = Exchange{11, line.method == "HEAD", false};
    // A 5xx reply is kept for errors that carry the API's JSON body, which
    // a reply to HEAD cannot; HEAD gets the plain 400 instead.
    if (exchange_.head && why.status >= 500) why = kBadRequest;
    Response res;
    dispatcher_.router().WriteError(line.method, line.target, why.status, why.message, res);
    write(std::move(res));
  }

  // The request is read whole: the router's own answer and short handlers
  // are written at once; a handler that may block, or a short one that
  // would have had to wait, is handed off.
  void serve() {
    auto msg = parser_->release();
    parser_.reset();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = beast::buffers_to_string(msg.body().data());
    req.peer = clientAddress_;
    exchange_ = Exchange{msg.version() >= 11 ? 11u : 10u, msg.method() == bhttp::verb::head,
                         msg.keep_alive()};

    Response res;
    const Router::Match match = dispatcher_.router().Route(req, res);
    if (!match.handler) return write(std::move(res));
    if (match.blocking == Blocking::kNo && Dispatcher::RunInline(*match.handler, req, res)) {
      return write(std::move(res));
    }

    phase_ = Phase::kHandling;
    cancelled_ = dispatcher_.RunBlocking(
        *match.handler, std::move(req),
        [self = shared_from_this()](Response reply) { self->postReply(std::move(reply)); });
    startProbe();
  }

  // --- handling --------------------------------------------------------

  // A one-byte read while the handler runs: end-of-file or a reset means the
  // client left; a byte is the start of a pipelined request and stays in the
  // buffer for the next read.
  void startProbe() {
    probing_ = true;
    socket_.async_read_some(
        buffer_.prepare(1),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onProbe(ec, n); });
  }

  void onProbe(error_code ec, std::size_t n) {
    probing_ = false;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != net::error::operation_aborted) {
      cancelled_->store(true);
      peer_ = ec == net::error::eof ? Peer::kHalfClosed : Peer::kReset;
    }
    if (reply_) write(*std::exchange(reply_, std::nullopt));
  }

  // From the handler thread.
  void postReply(Response res) {
    net::post(socket_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->onReply(std::move(res));
    });
  }

  void onReply(Response res) {
    if (!probing_) return write(std::move(res));
    // The probe ends (aborted), and then writes the reply.
    reply_ = std::move(res);
    error_code ignored;
    static_cast<void>(socket_.cancel(ignored));  // a failed cancel leaves the probe to end
  }

  // --- writing ---------------------------------------------------------

  void write(Response reply) {
    if (peer_ == Peer::kReset) return close();
    phase_ = Phase::kWriting;
    int status = reply.status;
    if (status < 100 || status > 999) status = 500;
    res_.emplace();
    res_->result(static_cast<unsigned>(status));
    res_->version(exchange_.version);
    for (auto& [name, value] : reply.headers) res_->insert(name, oneLine(std::move(value)));
    if (res_->find(bhttp::field::date) == res_->end()) res_->set(bhttp::field::date, httpDate());
    res_->body() = std::move(reply.body);
    res_->prepare_payload();
    // A 304 has no body, and a Content-Length there would have to be that
    // of the page it stands for: none is sent.
    if (status == 304) res_->erase(bhttp::field::content_length);
    exchange_.keepOpen = exchange_.keepAlive && peer_ == Peer::kOpen && !connections_.Stopping();
    res_->keep_alive(exchange_.keepOpen);
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); };
    if (exchange_.head) {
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
    if (!exchange_.keepOpen) return drain();
    readHeader();
  }

  // --- draining --------------------------------------------------------

  // Sends end-of-file, then reads until the client closes too, so that data
  // it still sends cannot make the kernel reset the connection before the
  // client has read the reply.
  void drain() {
    phase_ = Phase::kDraining;
    error_code ignored;
    static_cast<void>(socket_.shutdown(SessionSocket::shutdown_send, ignored));  // closing anyway
    readAway();
  }

  void readAway() {
    socket_.async_read_some(net::buffer(drainBuffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->close();
                              self->readAway();
                            });
  }

  void close() {
    phase_ = Phase::kClosed;
    error_code ignored;
    static_cast<void>(socket_.close(ignored));  // nothing is left to do on this connection
  }

  SessionSocket socket_;
  std::string clientAddress_;
  Dispatcher& dispatcher_;
  ConnectionSet& connections_;
  Phase phase_ = Phase::kReading;
  Peer peer_ = Peer::kOpen;
  Exchange exchange_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::dynamic_body>> parser_;
  // While handling: the flag to set when the client leaves, whether the
  // probe read is pending, and a reply that waits for the probe to end.
  std::shared_ptr<std::atomic<bool>> cancelled_;
  bool probing_ = false;
  std::optional<Response> reply_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::size_t drained_ = 0;
  char drainBuffer_[4096];
};

}  // namespace

void StartSession(SessionSocket socket, Dispatcher& dispatcher, ConnectionSet& connections) {
  std::make_shared<Session>(std::move(socket), dispatcher, connections)->Start();
}

}  // namespace tallowen::http
