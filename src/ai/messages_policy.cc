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
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool retryable(const FailedAttempt& a) {
  if (a.NoReply) return a.Transient;
  if (a.ShouldRetry == "true") return true;
  if (a.ShouldRetry == "false") return false;
  return a.Status == 408 || a.Status == 409 || a.Status == 429 || a.Status >= 500;
}

// The wait that the reply asks for, in milliseconds, when it asks for one.
std::optional<double> askedWait(const FailedAttempt& a, std::time_t now) {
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
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::optional<milliseconds> RetryWait(const FailedAttempt& attempt, int retries,
                                      const RetryPolicy& policy, std::time_t now,
                                      double jitter) {
  if (retries >= policy.MaxRetries || !retryable(attempt)) return std::nullopt;
  if (!attempt.NoReply) {
    const std::optional<double> asked = askedWait(attempt, now);
    if (asked && *asked > 0 && *asked <= static_cast<double>(policy.MaxRetryAfter.count())) {
      return milliseconds(static_cast<std::int64_t>(*asked));
    }
  }
  double ms = static_cast<double>(policy.InitialBackoff.count()) * std::pow(2.0, retries);
  ms = std::min(ms, static_cast<double>(policy.MaxBackoff.count()));
  return milliseconds(static_cast<std::int64_t>(ms * (1.0 - 0.25 * jitter)));
}

}  // namespace tallowen::ai
