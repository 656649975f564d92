#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace tallowen::ai {

// One content block of a Messages API reply; Text is "" when the block has
// none (a tool call, for instance).
struct ContentBlock {
  std::string Type;
  std::string Text;
};

// How a client paces and limits its attempts. The defaults are the ones the
// program uses; tests shorten them.
struct RetryPolicy {
  int MaxRetries = 2;
  std::chrono::milliseconds InitialBackoff{500};  // doubled per retry
  std::chrono::milliseconds MaxBackoff{8000};
  std::chrono::milliseconds MaxRetryAfter{60000};  // longer asks are ignored
  std::chrono::milliseconds AttemptTimeout{60000};
};

// Where the service is reached, and the CA file that vouches for it.
struct Endpoint {
  std::string BaseURL = "https://api.anthropic.com";  // without a trailing slash
  std::string CAFile;                                  // "": the system's store

  // <BaseURL>/v1/messages, where requests go.
  std::string MessagesURL() const;
};

// The endpoint that the environment of the program names, from the values
// of ANTHROPIC_BASE_URL, SSL_CERT_FILE and CURL_CA_BUNDLE (null or empty when
// unset): the base address replaces the default one, trailing slashes
// dropped; the CA file is SSL_CERT_FILE's, else CURL_CA_BUNDLE's. libcurl
// reads neither variable itself; SSL_CERT_FILE comes first because it names
// a CA for most TLS clients, while CURL_CA_BUNDLE is often set system-wide to
// the default bundle.
Endpoint EndpointFrom(const char* baseURL, const char* certFile, const char* caBundle);

// The address without the user name and password it may carry
// ("http://user:pass@host/x" gives "http://host/x"), fit for a message.
// Since a password may hold '/', '?' or '#' unencoded, the authority is
// taken to run from after "://" to the first of those that follows its
// first '@'; everything in it up to its last '@' is hidden. An address
// with a path that holds '@' loses more than its user information, never
// less.
std::string WithoutUserInfo(std::string_view url);

// The address as errors and log lines show it: in double quotes, without
// user information (WithoutUserInfo), control bytes escaped; or the literal
// text [ANTHROPIC_BASE_URL] when libcurl cannot read it as an address, since
// nothing then tells where a password in it would end.
std::string ShownAddress(std::string_view url);

// The most bytes of a reply that are read, its header lines and body
// together; a larger reply ends the call with the error kReplyTooLarge.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr char kReplyTooLarge[] = "reply too large";

// The most bytes of text from the service that an error message carries.
inline constexpr std::size_t kMaxServiceTextBytes = 2000;

// Text from the service made fit for an error message: every occurrence of
// `key` (when not empty) replaced by "[redacted]", then, when longer than
// kMaxServiceTextBytes, cut to at most that many bytes where no UTF-8
// sequence is split, and "…" put after it.
std::string ServiceText(std::string_view text, std::string_view key);

// One failed attempt, as the retry decision sees it.
struct FailedAttempt {
  bool NoReply = false;    // the transfer failed before a whole reply came
  bool Transient = false;  // with NoReply: a failure a later attempt may not meet
  long Status = 0;         // otherwise the reply's status
  // The reply's x-should-retry, retry-after-ms and retry-after; "" when absent.
  std::string ShouldRetry, RetryAfterMs, RetryAfter;
};

// The wait before the next attempt after `retries` retries, or none when the
// call ends with this attempt. A transient failure to reach the service or a
// status of 408, 409, 429 or 500 and above is tried again (x-should-retry
// "false" forbids it, "true" forces it) up to MaxRetries times. The wait is
// what retry-after-ms or retry-after asks for (a number of seconds, or an
// HTTP date read against `now`) when that lies within MaxRetryAfter, else
// InitialBackoff doubled per retry up to MaxBackoff and shortened by
// `jitter` (0 to 1) quarters.
std::optional<std::chrono::milliseconds> RetryWait(const FailedAttempt& attempt, int retries,
                                                   const RetryPolicy& policy, std::time_t now,
                                                   double jitter);

// A client of the Messages API for one key: POST <endpoint>/v1/messages. The
// key is sent only as X-Api-Key and never appears in an error message, nor
// does a user name or password in the address. TLS is always verified.
// Connections are kept alive and shared by every client in the process.
class MessagesClient {
 public:
  MessagesClient(std::string apiKey, Endpoint endpoint, RetryPolicy policy = {});

  // Sends `body` (a JSON request) and returns the reply's content blocks.
  // Failed attempts are tried again as RetryWait says; an attempt that runs
  // out of time, or a fired `ctx`, ends the call at once.
  //
  // Errors read `POST <address>: ` (ShownAddress) followed by the status
  // and its reason phrase, " (Request-ID: <id>)" when the reply names one,
  // a blank and the body; or by the transport's description; or by
  // "context canceled". Everything the service sent passes through
  // ServiceText first. A reply larger than kMaxReplyBytes fails with exactly
  // kReplyTooLarge, and is not tried again.
  Result<std::vector<ContentBlock>> CreateMessage(const base::CancelFlag& ctx,
                                                  const std::string& body) const;

 private:
  std::string apiKey_;
  Endpoint endpoint_;
  RetryPolicy policy_;
};

// The content blocks of a Messages API reply body, which must be one JSON
// object (or null). A missing or null "content" gives no blocks; a block
// without "text" has the empty text; other keys are ignored. Malformed JSON
// or a value of the wrong kind fails with "unreadable reply: " and the JSON
// reader's description.
Result<std::vector<ContentBlock>> DecodeContent(std::string_view replyBody);

// The standard reason phrase of an HTTP status ("Unauthorized"), or "" when
// the status has none (529).
std::string_view ReasonPhrase(int status);

}  // namespace tallowen::ai
