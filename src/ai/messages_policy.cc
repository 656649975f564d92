// The pure decisions of the Messages API client: where it sends, how an
// address is shown, and whether and when a failed attempt is tried again.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ai/messages_client.h"

namespace tallowen::ai {
namespace {

using std::chrono::milliseconds;

std::string orEmpty(const char* value) { return value != nullptr ? value : ""; }

// A number that is the whole text, and finite.
std::optional<double> number(const std::string& text) {
  // strtod would report an empty text as 0 with its end pointer on the terminator, which would
  // pass the check below as a number.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool retryable(const FailedAttempt& a) {
  // Without a reply there are no headers or status to judge by, so the kind of transport failure
  // decides alone.
  if (a.NoReply) return a.Transient;
  if (a.ShouldRetry == "true") return true;
  if (a.ShouldRetry == "false") return false;
  return a.Status == 408 || a.Status == 409 || a.Status == 429 || a.Status >= 500;
}

// The wait that the reply asks for, in milliseconds, when it asks for one.
std::optional<double> askedWait(const FailedAttempt& a, std::time_t now) {
  // The milliseconds header wins when it holds a number; otherwise Retry-After is read as seconds
  // ("7" gives 7000) and then as an HTTP date. A date already past gives a negative wait, which
  // RetryWait turns down in favour of its backoff.
  if (std::optional<double> ms = number(a.RetryAfterMs)) return ms;
  if (a.RetryAfter.empty()) return std::nullopt;
  if (std::optional<double> s = number(a.RetryAfter)) return *s * 1000;
  const std::time_t when = curl_getdate(a.RetryAfter.c_str(), &now);
  if (when == -1) return std::nullopt;
  return std::difftime(when, now) * 1000;
}

}  // namespace

std::string Endpoint::MessagesURL() const { return BaseURL + "/v1/messages"; }

Endpoint EndpointFrom(const char* baseURL, const char* certFile, const char* caBundle) {
  Endpoint e;
  // An unset and an empty variable count the same, so both keep the default BaseURL.
  if (std::string base = orEmpty(baseURL); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    e.BaseURL = base;
  }
  e.CAFile = orEmpty(certFile);
  if (e.CAFile.empty()) e.CAFile = orEmpty(caBundle);
  return e;
}

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t first = url.find('@', start);
  if (first == std::string_view::npos) return std::string(url);
  const std::size_t end = std::min(url.find_first_of("/?#", first), url.size());
  const std::size_t last = url.substr(0, end).rfind('@');
  return std::string(url.substr(0, start)) + std::string(url.substr(last + 1));
}

std::string ShownAddress(std::string_view url) {
  static constexpr char kHex[] = "0123456789abcdef";
  CURLU* parsed = curl_url();
  const bool readable =
      parsed != nullptr &&
      curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), CURLU_GUESS_SCHEME) ==
          CURLUE_OK;
  curl_url_cleanup(parsed);
  // An address that libcurl cannot parse is not shown even in part, since its user info could not
  // be located reliably.
  if (!readable) return "[ANTHROPIC_BASE_URL]";
  std::string out = "\"";
  for (const char c : WithoutUserInfo(url)) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned they pass through, so UTF-8 stays readable.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ServiceText(std::string_view text, std::string_view key) {
  constexpr std::string_view kRedacted = "[redacted]";
  std::string out;
  if (key.empty()) {
    out = text;
  } else {
    for (std::size_t at = 0;;) {
      const std::size_t found = text.find(key, at);
      // After the last match `found` is npos, and substr clamps the huge count to the rest of the
      // text.
      out.append(text.substr(at, found - at));
      if (found == std::string_view::npos) break;
      out.append(kRedacted);
      at = found + key.size();
    }
  }
  // The limit applies after the key is replaced; cutting first could split a key and leave its
  // beginning unrecognised.
  if (out.size() <= kMaxServiceTextBytes) return out;
  std::size_t cut = kMaxServiceTextBytes;
  // Back to the first byte of a UTF-8 sequence (continuation bytes are
  // 10xxxxxx), so that the letter at the cut goes whole.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "\u2026";
}

std::optional<milliseconds> RetryWait(const FailedAttempt& attempt, int retries,
                                      const RetryPolicy& policy, std::time_t now,
                                      double jitter) {
  // `retries` counts from 0, so a MaxRetries of 2 allows waits for 0 and 1, three attempts in all.
  if (retries >= policy.MaxRetries || !retryable(attempt)) return std::nullopt;
  if (!attempt.NoReply) {
    const std::optional<double> asked = askedWait(attempt, now);
    if (asked && *asked > 0 && *asked <= static_cast<double>(policy.MaxRetryAfter.count())) {
      return milliseconds(static_cast<std::int64_t>(*asked));
    }
  }
  double ms = static_cast<double>(policy.InitialBackoff.count()) * std::pow(2.0, retries);
  ms = std::min(ms, static_cast<double>(policy.MaxBackoff.count()));
  // Jitter only shortens the wait: with the default policy, retry 1 has a base of 1000 ms and
  // waits between 750 and 1000.
  return milliseconds(static_cast<std::int64_t>(ms * (1.0 - 0.25 * jitter)));
}

}  // namespace tallowen::ai
