#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowen::testing {

// One HTTP reply as it came off the wire.
struct RawReply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string head;  // the status line and header lines, verbatim

  // The value of the first header of that name (any case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The bytes of a request: the request line, Host (unless host is false),
// Content-Length when there is a body, the extra header lines as given
// ("Name: value", without line ends), a blank line and the body.
std::string RequestText(std::string_view method, std::string_view target,
                        std::string_view body = "",
                        const std::vector<std::string>& extraHeaders = {}, bool host = true);

// A client of one TCP connection to 127.0.0.1 (or another address of this
// machine, IPv4 or IPv6 such as "::1") on plain sockets, with Nagle's delay
// off: sends bytes exactly as given and reads replies framed by
// Content-Length or chunked (or, without either, by the end of the
// connection), or raw bytes. Every wait is bounded by the time-out; a failed
// or timed-out step leaves the client closed.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::string address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Opens the connection (closing an open one first); false on failure.
  bool Connect();
  // The kernel's receive buffer for the connections opened after this, in
  // bytes: small, a reply that is not read backs up into the server soon.
  void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  bool Connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the connection failed.
  bool Send(std::string_view bytes);
  // Reads one reply. With headOnly the body is not read (a reply to HEAD).
  // nullopt on time-out, a closed connection or an unreadable reply.
  std::optional<RawReply> Read(bool headOnly = false);
  // Reads exactly n bytes as they come, whatever they hold; fewer when the
  // connection ends or the time-out passes first.
  std::string ReadBytes(std::size_t n);
  // Whether the server ends the connection (end-of-file or reset) within the
  // time-out with no byte left to read; true for a client already closed.
  // Bytes that come instead are kept for the next read, and the answer is
  // false.
  bool AtEOF();
  // Whether bytes from the server wait to be read within the time-out. None
  // is read, so a reply that is never read goes on backing up.
  bool WaitForBytes();
  // Connects when needed, sends one request and reads its reply. A reply
  // that says "Connection: close", or an HTTP/1.0 one without keep-alive,
  // closes the client afterwards.
  std::optional<RawReply> Call(std::string_view method, std::string_view target,
                               std::string_view body = "",
                               const std::vector<std::string>& extraHeaders = {});
  // Whether the server ends the connection (end-of-file or reset) within the
  // time-out, discarding whatever it still sends.
  bool WaitForClose();
  // Half-closes: no more bytes are sent, replies can still be read.
  void ShutdownWrite();
  void Close();
  // Closes so that the server sees a reset rather than an end-of-file.
  void Reset();
  // The last error in words, for a failure message.
  const std::string& LastError() const { return error_; }
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  // What one wait for bytes from the server came to.
  enum class Received { kBytes, kEnd, kTimedOut, kError };
  // Waits until `deadline` for bytes and appends what comes to buffer_; on
  // kError the reason is in `why`.
  Received receive(std::chrono::steady_clock::time_point deadline, std::string* why);
  // Reads more bytes into buffer_; false on end-of-file, error or time-out.
  bool fill();
  bool fail(std::string why);

  int port_;
  std::chrono::milliseconds timeout_;
  std::string address_;
  int receiveBuffer_ = 0;  // 0: the kernel's default
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

}  // namespace tallowen::testing
