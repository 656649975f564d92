#pragma once

#include <chrono>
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

// A client of the Messages API for one key. It sends POST <base>/v1/messages,
// where <base> is ANTHROPIC_BASE_URL when set (a trailing slash is dropped),
// else https://api.anthropic.com. The key is sent only as X-Api-Key and never
// appears in an error message. TLS is always verified, against the system's
// store, or against the file named by SSL_CERT_FILE, else CURL_CA_BUNDLE.
// Connections are kept alive and shared by every client in the process.
class MessagesClient {
 public:
  explicit MessagesClient(std::string apiKey, RetryPolicy policy = {});

  // Sends `body` (a JSON request) and returns the reply's content blocks.
  //
  // A connection failure or a status of 408, 409, 429 or 500 and above is
  // tried again up to MaxRetries times (x-should-retry "false" forbids it,
  // "true" forces it), after the wait that retry-after-ms or retry-after
  // asks for, else a doubling backoff with up to 25 % jitter. An attempt
  // that runs out of time, or a fired `ctx`, ends the call at once.
  //
  // Errors read `POST "<url>": ` followed by the status and its reason
  // phrase, " (Request-ID: <id>)" when the reply names one, a blank and the
  // raw body; or by the transport's description; or by "context canceled".
  Result<std::vector<ContentBlock>> CreateMessage(const base::CancelFlag& ctx,
                                                  const std::string& body) const;

  // The address the next request goes to.
  static std::string MessagesURL();

 private:
  std::string apiKey_;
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
