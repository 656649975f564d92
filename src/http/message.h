#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/cancel.h"
#include "base/result.h"

namespace tallowen::http {

// A request as the handlers see it: no socket, no library types.
struct Request {
  std::string method;  // the method token as sent: "GET", "FOO"
  std::string target;  // raw, as sent: the router cleans and decodes it
  std::string path;    // percent-decoded path, without the query (set by the router)
  std::string query;   // raw query text after '?', without the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string> pathValues;  // {date}, {id}, percent-decoded
  // The client's IP address as text ("192.0.2.7", "::1"; an IPv4-mapped
  // IPv6 address in its IPv4 form), set by the server; empty when unknown.
  std::string peer;
  base::CancelFlag cancelled;                     // set when the client goes away
  // False while the handler runs on the I/O thread, where it must not wait
  // for a lock (set by the dispatcher); see WouldWait.
  bool mayWait = true;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // The same, or null when there is none (to tell a missing header from an
  // empty one).
  const std::string* FindHeader(std::string_view name) const;
  // The first value of a query parameter, URL-decoded, or "" when absent.
  std::string QueryValue(std::string_view name) const;
  // A path value by name, or "".
  std::string PathValue(const std::string& name) const;
};

// Takes the pieces of a streamed reply body (Response::stream).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends one piece and returns once the client has taken it, so that no
  // more than a piece waits in memory. False when the connection is gone or
  // the server stops: the producer should stop too.
  virtual bool Write(std::string piece) = 0;
};

// Writes a reply body in pieces, on a handler thread, after the handler has
// returned. An error before the first piece is answered 500 with its message
// in the router's error form; after it, the connection is closed and the
// reply is cut short.
using BodyStream = std::function<Status(BodyWriter&)>;

// A body made once and sent by many replies, never changed (the page, say).
// A body of kFileBytes or more is also kept in a sealed file in memory, from
// which the server sends it with sendfile: the kernel then hands the file's
// pages to the connection instead of copying the bytes for each reply, as it
// does for a static file. Without that file (a smaller body, whose copy
// costs less than sending it apart from the headers, or a system that makes
// none) the bytes are written from memory.
class SharedBody {
 public:
  static constexpr std::size_t kFileBytes = 64 * 1024;

  explicit SharedBody(std::string bytes);
  ~SharedBody();
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  const std::string& bytes() const { return bytes_; }
  // The file that holds the same bytes from offset 0, or -1 when there is
  // none.
  int file() const { return file_; }

 private:
  const std::string bytes_;
  const int file_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is these bytes rather than `body`: the server writes
  // them from where they are, without a copy, and holds them until they are
  // written.
  std::shared_ptr<const SharedBody> sharedBody;
  // When set, the body comes from here rather than from `body` or
  // `sharedBody`: chunked, or sent as is when the handler set a
  // Content-Length (then the stream must write exactly that many bytes); to
  // HTTP/1.0 it ends with the connection. A reply to HEAD sends the headers
  // alone and never runs the stream.
  BodyStream stream;

  // Replaces a header of that name, or adds it.
  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
  // The body's bytes: those of `sharedBody` when it is set, else `body`
  // (a stream's pieces aside).
  std::string_view Body() const { return sharedBody ? sharedBody->bytes() : body; }
};

// Thrown by a handler told that it may not wait (Request::mayWait unset)
// that would have had to: the dispatcher drops what the handler wrote and
// runs it again on a handler thread, where it may wait. No other exception
// is part of a handler's contract.
struct WouldWait {};

// Sets the plain-text error form: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body.
void PlainError(Response& res, int status, std::string body);

using base::EqualFold;

// Percent-decodes a text; '+' becomes a blank only when plusAsSpace is set.
// Returns false for a malformed escape.
bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out);

}  // namespace tallowen::http
