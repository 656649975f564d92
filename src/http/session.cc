// One connection, with Boost.Beast parsing and writing HTTP/1.x.
#include "http/session.h"

#include <sys/sendfile.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>  // before Asio under -std=c++20
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/framing.h"

namespace tallowen::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A reply's body as a view of bytes kept beside the message, so that
// shared bytes are written where they are.
using ReplyBody = bhttp::span_body<const char>;

constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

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

class Session;

// Carries the pieces of a streamed body from the handler thread that
// writes them to the connection, one piece at a time. It keeps the
// connection until the stream has finished: while it waits for a piece, no
// read or write of the connection does.
class Pipe : public BodyWriter {
 public:
  explicit Pipe(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  bool Write(std::string piece) override EXCLUDES(mu_);
  // From the handler thread once the stream has returned.
  void Finish(Status status);

  // From the connection: the piece is written, or never will be.
  void Taken() { settle(false); }
  void Fail() { settle(true); }

  // Once the stop's flag is known; until then the pipe can only fail.
  void SetStop(base::CancelFlag stop) EXCLUDES(mu_) {
    base::LockGuard<base::Mutex> lock(mu_);
    stop_ = std::move(stop);
  }

 private:
  void settle(bool failed) EXCLUDES(mu_) {
    {
      base::LockGuard<base::Mutex> lock(mu_);
      waiting_ = false;
      failed_ = failed_ || failed;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Session> session_;  // for the producer's thread alone
  // Guards the stop's flag and the state of the piece on its way.
  base::Mutex mu_;
  std::condition_variable_any cv_;
  base::CancelFlag stop_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
};

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(SessionSocket socket, Dispatcher& dispatcher, ConnectionSet& connections)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        dispatcher_(dispatcher),
        connections_(connections),
        limits_(connections.limits()) {}
  ~Session() override {
    connections_.Remove(this);
    if (pipe_) pipe_->Fail();
  }

  void Start() {
    clientAddress_ = clientAddress();
    // Waiting from its accept on, so that the connections accepted first
    // are the first to make room.
    MarkIdle();
    const bool admitted = connections_.Add(this, weak_from_this());
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), admitted] {
      if (!admitted) return self->refuseConnection();
      self->awaitRequest();
    });
  }

  // A connection that waits for a request it has not begun to receive
  // closes; any other finishes its request first.
  void Stop() override { CloseIfIdle(); }

  void CloseIfIdle() override {
    std::shared_ptr<Session> self = weak_from_this().lock();
    if (!self) return;  // going already
    net::post(socket_.get_executor(), [self = std::move(self)] {
      if (self->phase_ == Phase::kIdle) self->close();
    });
  }

  // From the handler thread that writes a streamed body.
  void PostPiece(std::string piece) {
    net::post(socket_.get_executor(), [self = shared_from_this(), piece = std::move(piece)]() mutable {
      self->onPiece(std::move(piece));
    });
  }
  void PostStreamEnd(Status status) {
    net::post(socket_.get_executor(), [self = shared_from_this(), status = std::move(status)] {
      self->onStreamEnd(status);
    });
  }

 private:
  // Where the connection is; each phase has its own handlers below.
  enum class Phase {
    kIdle,       // waiting for the first byte of a request
    kReading,    // a request is read: its header, then its body
    kHandling,   // a handler that may block runs elsewhere; the probe read watches
    kWriting,    // a reply is written
    kStreaming,  // a streamed reply is written as its pieces come
    kDraining,   // end-of-file sent; what the client still sends is read away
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
    RequestLine line;       // for an error reply in the router's form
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

  // --- time limits -----------------------------------------------------

  // Ends the connection unless disarm or another arm comes first.
  // A wait that had already ended when it was replaced still completes
  // without an error: its generation tells it apart.
  void arm(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), armed = ++timerGeneration_](error_code ec) {
      if (!ec && armed == self->timerGeneration_) self->close();
    });
  }
  void disarm() {
    ++timerGeneration_;
    timer_.cancel();
  }

  // --- reading ---------------------------------------------------------

  void awaitRequest() {
    if (connections_.Stopping()) return close();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request
    phase_ = Phase::kIdle;
    MarkIdle();
    arm(limits_.idleTime);
    socket_.async_wait(SessionSocket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->phase_ != Phase::kIdle) return;  // closed meanwhile
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    MarkBusy();
    phase_ = Phase::kReading;
    arm(limits_.headerTime);
    parser_.emplace();
    // Beast 1.74 refuses every sized body under body_limit(boost::none);
    // the route's own limit is set once the header is routed.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // The header is judged before any of the body is read: framing, then the
  // router (host, origin, method, path), then the route's body limit; only
  // then is a client that asked told to go on.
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

    req_ = Request();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.peer = clientAddress_;
    req_.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
      req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    exchange_ = Exchange{msg.version() >= 11 ? 11u : 10u, msg.method() == bhttp::verb::head,
                         msg.keep_alive(), false, {req_.method, req_.target}};

    Response res;
    match_ = dispatcher_.router().Route(req_, res);
    if (!match_.handler) {
      // The body is never read, so the connection cannot go on after it.
      if (!parser_->is_done()) exchange_.keepAlive = false;
      parser_.reset();
      return write(std::move(res));
    }
    if (const auto length = parser_->content_length(); length && *length > match_.bodyLimit) {
      return refuse(kBodyTooLarge, exchange_.line);
    }
    parser_->body_limit(match_.bodyLimit);

    const auto expect = msg.find(bhttp::field::expect);
    if (msg.version() >= 11 && expect != msg.end() &&
        beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
      arm(limits_.stallTime);
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // A piece at a time, so that a body that stops moving ends the connection
  // and one that grows past the limit is refused as it arrives.
  void readBody() {
    if (parser_->is_done()) return serve();
    arm(limits_.stallTime);
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->onReadError(ec);
                             self->readBody();
                           });
  }

  // A connection that ends between or inside requests is closed quietly; a
  // request that cannot be parsed is answered and the connection closed.
  void onReadError(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return close();
    }
    if (ec == bhttp::error::body_limit) return refuse(kBodyTooLarge, exchange_.line);
    if (ec == bhttp::error::header_limit) {
      // The parser takes the request line in as soon as it is whole; a line
      // that is itself too long is still in the buffer.
      RequestLine line = parsedLine();
      if (line.method.empty()) {
        const auto data = static_cast<const char*>(buffer_.data().data());
        line = AnyVersionLine({data, buffer_.size()}).value_or(RequestLine{});
      }
      return refuse(kHeaderTooLarge, line);
    }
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
    exchange_ = Exchange{11, line.method == "HEAD", false, false, line};
    // A 5xx reply is kept for errors that carry the API's JSON body, which
    // a reply to HEAD cannot; HEAD gets the plain 400 instead.
    if (exchange_.head && why.status >= 500) why = kBadRequest;
    Response res;
    dispatcher_.router().WriteError(line.method, line.target, why.status, why.message, res);
    write(std::move(res));
  }

  // A connection beyond the limit, with none waiting that could make room.
  void refuseConnection() {
    exchange_ = Exchange{};
    Response res;
    PlainError(res, 503, "503 Service Unavailable: too many open connections\n");
    write(std::move(res));
  }

  // The request is read whole: short handlers are written at once; a
  // handler that may block, or a short one that would have had to wait, is
  // handed off.
  void serve() {
    disarm();
    auto msg = parser_->release();
    parser_.reset();
    Request req = std::move(req_);
    req.body = beast::buffers_to_string(msg.body().data());

    std::optional<Response> res = dispatcher_.Run(
        match_, std::move(req),
        [self = shared_from_this()](Response reply) { self->postReply(std::move(reply)); },
        &cancelled_);
    if (res) return write(std::move(*res));
    phase_ = Phase::kHandling;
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
    if (phase_ == Phase::kClosed) return;
    // Past a stop's grace the request was cancelled: a failure it ends with
    // is the stop's doing, and the client is told so. A success committed
    // before the cancel keeps its own reply.
    if (connections_.Expired() && res.status >= 500) {
      res = Response();
      dispatcher_.router().WriteError(exchange_.line.method, exchange_.line.target, 503,
                                      "server is stopping", res);
    }
    if (!probing_) return write(std::move(res));
    // The probe ends (aborted), and then writes the reply.
    reply_ = std::move(res);
    error_code ignored;
    static_cast<void>(socket_.cancel(ignored));  // a failed cancel leaves the probe to end
  }

  // --- writing ---------------------------------------------------------

  // The status line and headers of a reply, with the Date and connection
  // headers set.
  void prepareHead(Response& reply) {
    int status = reply.status;
    if (status < 100 || status > 999) status = 500;
    res_.emplace();
    res_->result(static_cast<unsigned>(status));
    res_->version(exchange_.version);
    for (auto& [name, value] : reply.headers) res_->insert(name, oneLine(std::move(value)));
    if (res_->find(bhttp::field::date) == res_->end()) res_->set(bhttp::field::date, httpDate());
  }

  void write(Response reply) {
    if (phase_ == Phase::kClosed) return;
    if (peer_ == Peer::kReset) return close();
    disarm();
    phase_ = Phase::kWriting;
    if (reply.stream) return writeStreamed(std::move(reply));
    prepareHead(reply);
    // The message refers to the body where it is kept: the reply's own
    // bytes move here, shared bytes are held until written.
    if (reply.sharedBody) {
      sharedBody_ = std::move(reply.sharedBody);
    } else {
      ownBody_ = std::move(reply.body);
    }
    const std::string_view body = sharedBody_ ? sharedBody_->bytes() : std::string_view(ownBody_);
    res_->body() = {body.data(), body.size()};
    res_->prepare_payload();
    // A 304 has no body, and a Content-Length there would have to be that
    // of the page it stands for: none is sent.
    if (res_->result_int() == 304) res_->erase(bhttp::field::content_length);
    exchange_.keepOpen = exchange_.keepAlive && peer_ == Peer::kOpen && !connections_.Stopping();
    res_->keep_alive(exchange_.keepOpen);
    serializer_.emplace(*res_);
    // A reply to HEAD: the headers carry the Content-Length of the body that
    // GET would send, and the body stays unsent. A body kept in a file
    // follows its headers by sendfile.
    fileSent_ = 0;
    fromFile_ = !exchange_.head && !body.empty() && sharedBody_ && sharedBody_->file() >= 0;
    if (exchange_.head || fromFile_) serializer_->split(true);
    writeSome();
  }

  // A part of the reply at a time: a client that takes no byte of it for
  // the stall time ends the connection.
  void writeSome() {
    arm(limits_.stallTime);
    bhttp::async_write_some(socket_, *serializer_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->onWritten(ec);
                              const bool headOnly = self->exchange_.head || self->fromFile_;
                              const bool done = headOnly ? self->serializer_->is_header_done()
                                                         : self->serializer_->is_done();
                              if (!done) return self->writeSome();
                              if (self->fromFile_) return self->sendFile();
                              self->onWritten(ec);
                            });
  }

  // The shared body from its file, as much as the socket takes at once,
  // then again each time it can take more (SIGPIPE is blocked on the I/O
  // threads: a client that has gone fails the call with EPIPE).
  void sendFile() {
    const std::size_t size = sharedBody_->bytes().size();
    error_code ec;
    // Asio's own waits have made the socket non-blocking already.
    if (!socket_.native_non_blocking()) static_cast<void>(socket_.native_non_blocking(true, ec));
    while (!ec && fileSent_ < size) {
      auto offset = static_cast<off_t>(fileSent_);
      const ssize_t n =
          ::sendfile(socket_.native_handle(), sharedBody_->file(), &offset, size - fileSent_);
      if (n > 0) {
        fileSent_ += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(limits_.stallTime);
        socket_.async_wait(SessionSocket::wait_write, [self = shared_from_this()](error_code w) {
          if (w) return self->onWritten(w);
          self->sendFile();
        });
        return;
      } else if (n < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
      } else if (n == 0) {
        ec = net::error::eof;  // the file is shorter than its bytes: cannot happen to a sealed one
      }
    }
    onWritten(ec);
  }

  void onWritten(error_code ec) {
    disarm();
    serializer_.reset();
    res_.reset();
    std::string().swap(ownBody_);  // its room goes too
    sharedBody_.reset();
    if (ec) return close();
    if (!exchange_.keepOpen) return drain();
    awaitRequest();
  }

  // --- streaming -------------------------------------------------------

  // The head waits for the stream's first piece (or its end), so that a
  // stream that fails at once is still answered with an error.
  void writeStreamed(Response reply) {
    phase_ = Phase::kStreaming;
    BodyStream stream = std::move(reply.stream);
    prepareHead(reply);
    const bool sized = res_->find(bhttp::field::content_length) != res_->end();
    streamChunked_ = !sized && exchange_.version >= 11;
    if (streamChunked_) res_->chunked(true);
    // Without a length or chunks, only the end of the connection ends it.
    exchange_.keepOpen = exchange_.keepAlive && peer_ == Peer::kOpen &&
                         !connections_.Stopping() && (sized || streamChunked_);
    res_->keep_alive(exchange_.keepOpen);
    headSent_ = false;
    if (exchange_.head) return writeHead("", [self = shared_from_this()] {
      self->onWritten({});
    });

    pipe_ = std::make_shared<Pipe>(shared_from_this());
    dispatcher_.RunTask([pipe = pipe_, stream = std::move(stream)](const base::CancelFlag& stop) {
      pipe->SetStop(stop);
      Status status = stream(*pipe);
      pipe->Finish(std::move(status));
    });
  }

  // Sends the head (once) and then `bytes`, and calls `then` when written.
  void writeHead(std::string bytes, std::function<void()> then) {
    if (!headSent_) {
      std::ostringstream head;
      head << res_->base();
      bytes.insert(0, head.str());
      headSent_ = true;
    }
    writeRaw(std::move(bytes), std::move(then));
  }

  void writeRaw(std::string bytes, std::function<void()> then) {
    out_ = std::move(bytes);
    outSent_ = 0;
    afterOut_ = std::move(then);
    writeOut();
  }

  void writeOut() {
    if (outSent_ == out_.size()) {
      disarm();
      return std::exchange(afterOut_, nullptr)();
    }
    arm(limits_.stallTime);
    socket_.async_write_some(net::buffer(out_.data() + outSent_, out_.size() - outSent_),
                             [self = shared_from_this()](error_code ec, std::size_t n) {
                               // A write that had ended when the connection
                               // closed (a stream cut short by a stop) has
                               // nothing left to follow it.
                               if (ec || self->phase_ == Phase::kClosed) return self->close();
                               self->outSent_ += n;
                               self->writeOut();
                             });
  }

  void onPiece(std::string piece) {
    if (phase_ != Phase::kStreaming) {
      if (pipe_) pipe_->Fail();
      return;
    }
    if (piece.empty()) return pipe_->Taken();  // an empty chunk would end the body
    if (streamChunked_) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece.insert(0, size, static_cast<std::size_t>(n));
      piece += "\r\n";
    }
    writeHead(std::move(piece), [self = shared_from_this()] { self->pipe_->Taken(); });
  }

  void onStreamEnd(const Status& status) {
    if (phase_ != Phase::kStreaming) return;
    pipe_.reset();
    if (!status) {
      if (headSent_) return close();  // cut short: the client sees no proper end
      res_.reset();
      Response res;
      dispatcher_.router().WriteError(exchange_.line.method, exchange_.line.target, 500,
                                      status.message(), res);
      return write(std::move(res));
    }
    writeHead(streamChunked_ ? std::string(kLastChunk) : std::string(),
              [self = shared_from_this()] { self->onWritten({}); });
  }

  // --- draining --------------------------------------------------------

  // Sends end-of-file, then reads until the client closes too (for a short
  // while at most), so that data it still sends cannot make the kernel reset
  // the connection before the client has read the reply.
  void drain() {
    phase_ = Phase::kDraining;
    error_code ignored;
    static_cast<void>(socket_.shutdown(SessionSocket::shutdown_send, ignored));  // closing anyway
    arm(limits_.drainTime);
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
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    MarkBusy();
    disarm();
    if (pipe_) pipe_->Fail();
    // What was to follow a piece that will never be written holds the
    // session: kept, it would keep the session and its buffers for good.
    afterOut_ = nullptr;
    error_code ignored;
    static_cast<void>(socket_.close(ignored));  // nothing is left to do on this connection
  }

  SessionSocket socket_;
  std::string clientAddress_;
  net::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  Dispatcher& dispatcher_;
  ConnectionSet& connections_;
  const Limits& limits_;
  Phase phase_ = Phase::kIdle;
  Peer peer_ = Peer::kOpen;
  Exchange exchange_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::dynamic_body>> parser_;
  // The request as routed on its header, waiting for its body.
  Request req_;
  Router::Match match_;
  // While handling: the flag to set when the client leaves, whether the
  // probe read is pending, and a reply that waits for the probe to end.
  std::shared_ptr<std::atomic<bool>> cancelled_;
  bool probing_ = false;
  std::optional<Response> reply_;
  // The reply being written; its body refers to ownBody_ or sharedBody_.
  std::optional<bhttp::response<ReplyBody>> res_;
  std::optional<bhttp::response_serializer<ReplyBody>> serializer_;
  std::string ownBody_;
  std::shared_ptr<const SharedBody> sharedBody_;
  // Whether the body goes by sendfile after the headers, and how much of it
  // has gone.
  bool fromFile_ = false;
  std::size_t fileSent_ = 0;
  // While streaming: where the pieces come from, how they are framed, and
  // the bytes being written with what follows them.
  std::shared_ptr<Pipe> pipe_;
  bool streamChunked_ = false;
  bool headSent_ = false;
  std::string out_;
  std::size_t outSent_ = 0;
  std::function<void()> afterOut_;
  std::size_t drained_ = 0;
  char drainBuffer_[4096];
};

bool Pipe::Write(std::string piece) {
  {
    base::LockGuard<base::Mutex> lock(mu_);
    if (failed_ || base::IsCancelled(stop_)) return false;
    waiting_ = true;
  }
  session_->PostPiece(std::move(piece));
  base::LockGuard<base::Mutex> lock(mu_);
  // The stop's flag is looked at now and then: once the server stops, no
  // connection is left to say that the piece will never be written.
  while (waiting_ && !failed_) {
    if (base::IsCancelled(stop_)) return false;
    cv_.wait_for(mu_, std::chrono::milliseconds(50));
  }
  return !failed_;
}

void Pipe::Finish(Status status) {
  std::exchange(session_, nullptr)->PostStreamEnd(std::move(status));
}

}  // namespace

void StartSession(SessionSocket socket, Dispatcher& dispatcher, ConnectionSet& connections) {
  std::make_shared<Session>(std::move(socket), dispatcher, connections)->Start();
}

}  // namespace tallowen::http
