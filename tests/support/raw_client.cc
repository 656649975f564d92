/*
 * Speaks HTTP/1.1 over a plain TCP socket, so that a test decides which bytes go out and sees what
 * comes back. Received bytes collect in buffer_, from which replies and raw reads are cut;
 * whatever is left over serves the next read. Sockets are polled against a deadline and then used
 * without blocking, so a silent server can't hang a test. Most failures go through fail, which
 * records the reason and closes the connection, dropping buffered bytes with it.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tallowen::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters alone, so the result doesn't depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Never negative, because poll takes a negative time-out as "wait for ever". Zero still lets it
// report a socket that is ready now.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Parses the status line and header lines of `head` (without the blank line).
bool parseHead(const std::string& head, RawReply* out) {
  // A head without a line end is a status line with no headers: pos is npos and the loop below
  // doesn't run.
  std::size_t pos = head.find("\r\n");
  const std::string statusLine = head.substr(0, pos);
  const std::size_t sp = statusLine.find(' ');
  if (sp == std::string::npos || statusLine.compare(0, 5, "HTTP/") != 0) return false;
  out->version = statusLine.substr(0, sp);
  // atoi stops at the blank before the reason phrase, so "HTTP/1.1 200 OK" gives 200. Text without
  // digits gives 0, which the range check refuses.
  out->status = std::atoi(statusLine.c_str() + sp + 1);
  if (out->status < 100 || out->status > 999) return false;
  // pos stands at the line end before the next header, and start skips its two bytes. On the last
  // line pos becomes npos, which as a length takes the rest.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    out->headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
  return true;
}

}  // namespace

// An absent header and an empty one both give ""; HasHeader tells them apart.
std::string RawReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool RawReply::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

// An empty body gets no Content-Length; a caller that wants "Content-Length: 0" passes it among
// the extra headers.
std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::string>& extraHeaders, bool host) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (host) text += "Host: 127.0.0.1\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& h : extraHeaders) text += h + "\r\n";
  text += "\r\n";
  text.append(body);
  return text;
}

RawClient::RawClient(int port, std::chrono::milliseconds timeout, std::string address)
    : port_(port), timeout_(timeout), address_(std::move(address)) {}

RawClient::~RawClient() { Close(); }

// Returns false so that a caller can report and leave in one statement. The message is built
// before the call, so closing the socket can't change the errno it describes.
bool RawClient::fail(std::string why) {
  error_ = std::move(why);
  Close();
  return false;
}

bool RawClient::Connect() {
  // Also drops bytes left from the earlier connection, which would otherwise be read as the start
  // of the next reply.
  Close();
  sockaddr_storage addr{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // The family is found by trying: "::1" fails as IPv4 and passes as IPv6. Host names are not
  // looked up. Both pointers refer to the same storage, so one socket and connect call serves
  // either family.
  if (::inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port_));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port_));
    length = sizeof *v6;
  } else {
    return fail("connect: not an IP address: " + address_);
  }
  // Close-on-exec keeps the descriptor out of programs started meanwhile; a copy held there would
  // keep the connection open after Close.
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Before connecting, so that the window offered to the server is small.
  if (receiveBuffer_ > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool RawClient::Send(std::string_view bytes) {
  if (fd_ < 0) return fail("send: not connected");
  // One deadline covers the whole text, however many partial sends it takes.
  const auto deadline = Clock::now() + timeout_;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0) return fail("send: timed out");
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno));
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and by default end
    // the test program. Without MSG_DONTWAIT, a large send could block past the deadline although
    // poll found room.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes at most one chunk and neither closes the client nor sets error_. The callers decide, since
// the end of the connection is a failure for fill but the expected outcome for AtEOF and
// WaitForClose.
RawClient::Received RawClient::receive(Clock::time_point deadline, std::string* why) {
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0) return Received::kTimedOut;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *why = std::string("poll: ") + std::strerror(errno);
      return Received::kError;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      *why = std::string("read: ") + std::strerror(errno);
      return Received::kError;
    }
    if (n == 0) return Received::kEnd;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Received::kBytes;
  }
}

// Each call starts a new time-out, so a reply that trickles in may take longer than timeout_ in
// total.
bool RawClient::fill() {
  if (fd_ < 0) return false;
  std::string why;
  switch (receive(Clock::now() + timeout_, &why)) {
    case Received::kBytes: return true;
    case Received::kEnd: return fail("read: connection closed");
    case Received::kTimedOut: return fail("read: timed out");
    case Received::kError: return fail(why);
  }
  return false;
}

std::optional<RawReply> RawClient::Read(bool headOnly) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawReply reply;
  reply.head = buffer_.substr(0, end);
  // Bytes after the blank line stay: they are the body or already the next reply.
  buffer_.erase(0, end + 4);
  if (!parseHead(reply.head, &reply)) {
    fail("read: unreadable reply head");
    return std::nullopt;
  }
  // These replies end with their head even when it names a length; waiting for a body would time
  // out or eat the next reply.
  const bool noBody = headOnly || reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (noBody) return reply;
  if (equalFold(reply.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      std::size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // Parsing stops at the first character that isn't a hex digit, so "1a;x=y" gives 26 and the
      // extension is ignored.
      const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, lineEnd + 2);
      // The extra two bytes are the line end after the data: a chunk of 5 waits for 7, keeps 5 and
      // removes 7.
      while (buffer_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      reply.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return reply;  // no trailers are expected
    }
  }
  if (reply.HasHeader("Content-Length")) {
    const std::size_t length = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
  // No framing: the body runs to the end of the connection, and a time-out
  // or a reset before it leaves the body unknown.
  while (true) {
    // Calls receive rather than fill, which would treat the end of the connection as a failure and
    // clear the body gathered in buffer_.
    std::string why;
    const Received got = receive(Clock::now() + timeout_, &why);
    if (got == Received::kEnd) break;
    if (got == Received::kTimedOut) {
      fail("read: timed out before the end of the connection");
      return std::nullopt;
    }
    if (got == Received::kError) {
      fail(why);
      return std::nullopt;
    }
  }
  // The body must be moved out before Close, which empties buffer_.
  reply.body = std::move(buffer_);
  buffer_.clear();
  Close();
  return reply;
}

std::optional<RawReply> RawClient::Call(std::string_view method, std::string_view target,
                                        std::string_view body,
                                        const std::vector<std::string>& extraHeaders) {
  if (fd_ < 0 && !Connect()) return std::nullopt;
  if (!Send(RequestText(method, target, body, extraHeaders))) return std::nullopt;
  std::optional<RawReply> reply;
  do {
    // Interim replies are passed over: after a 100, the loop reads on to the final 200.
    reply = Read(method == "HEAD");
  } while (reply && reply->status < 200);
  if (reply) {
    const std::string connection = reply->Header("Connection");
    // Closing here makes the next Call connect anew instead of sending on a connection the server
    // is ending.
    if (equalFold(connection, "close") ||
        (reply->version == "HTTP/1.0" && !equalFold(connection, "keep-alive"))) {
      Close();
    }
  }
  return reply;
}

// Buffered bytes go first: asking for 3 when 10 are buffered leaves 7 for the next read.
std::string RawClient::ReadBytes(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    // The buffer is empty whenever fill runs, so a failed fill loses nothing.
    if (buffer_.empty() && !fill()) break;
    const std::size_t take = std::min(n - out.size(), buffer_.size());
    out.append(buffer_, 0, take);
    buffer_.erase(0, take);
  }
  return out;
}

// False has two meanings: bytes came and the client stays open, or the wait timed out and fail
// closed it.
bool RawClient::AtEOF() {
  if (!buffer_.empty()) return false;
  if (fd_ < 0) return true;
  std::string why;
  switch (receive(Clock::now() + timeout_, &why)) {
    case Received::kBytes: return false;
    case Received::kTimedOut: return fail("read: timed out waiting for the end");
    case Received::kEnd:
    case Received::kError: break;  // a reset ends the connection too
  }
  Close();
  return true;
}

// A time-out here returns false but leaves the connection open, so the test can go on using it.
bool RawClient::WaitForBytes() {
  if (!buffer_.empty()) return true;
  const auto deadline = Clock::now() + timeout_;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0) return false;
    if (ready < 0 && errno == EINTR) continue;
    char byte;
    // Peeking leaves the byte in the kernel's buffer, so the room offered to the server doesn't
    // grow.
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return fail(n == 0 ? std::string("read: connection closed")
                       : std::string("read: ") + std::strerror(errno));
  }
  return false;
}

bool RawClient::WaitForClose() {
  // A single deadline for the whole wait, so a server that keeps sending can't extend it. On
  // time-out the client stays open.
  const auto deadline = Clock::now() + timeout_;
  while (fd_ >= 0) {
    std::string why;
    const Received got = receive(deadline, &why);
    buffer_.clear();  // what still comes is not wanted
    if (got == Received::kTimedOut) return false;
    if (got != Received::kBytes) Close();
  }
  return true;
}

void RawClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly, as -1 marks a closed client. error_ is kept, so LastError still works
// after a failure.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset; it has to be set
  // before Close.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

}  // namespace tallowen::testing
