/*
 * Looks up headers, query parameters and path values, sets response headers and decodes percent
 * escapes. Header names are compared without regard to case and the first match in list order
 * counts. Query text stays raw until a parameter is asked for, then is decoded pair by pair.
 */
#include "http/message.h"

#include <unistd.h>

#include <utility>

#include "base/os.h"

namespace tallowen::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pointer refers into the list itself, so it holds only until the headers are changed.
const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

// The member order matters: bytes_ is declared before file_, so it already holds the text when its
// size is tested and the file is made from it.
SharedBody::SharedBody(std::string bytes)
    : bytes_(std::move(bytes)),
      file_(bytes_.size() >= kFileBytes ? base::SealedMemoryFile(bytes_) : -1) {}

SharedBody::~SharedBody() {
  if (file_ >= 0) ::close(file_);
}

std::string Request::Header(std::string_view name) const {
  const std::string* value = FindHeader(name);
  return value ? *value : std::string();
}

const std::string* Request::FindHeader(std::string_view name) const {
  return findHeader(headers, name);
}

// Pairs are split on the raw text before decoding, so an escaped '&' stays in its value:
// "q=a%26b&x=1" gives "a&b" for q.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    std::string key, value;
    // A pair with a malformed escape is skipped, as if it were not there.
    if (!PercentDecode(pair.substr(0, eq), true, &key)) continue;
    if (key != name) continue;
    // A name without '=' counts as present with an empty value.
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), true, &value)) {
      continue;
    }
    return value;
  }
  return "";
}

std::string Request::PathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (EqualFold(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

void PlainError(Response& res, int status, std::string body) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
}

// On failure *out is left untouched; Router::WriteError relies on this to keep its path empty.
bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out) {
  std::string decoded;
  decoded.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Two digits must follow: "%41" passes at i = 0 (2 < 3) and gives 4 * 16 + 1 = 65, 'A'; "%4"
      // fails.
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  *out = std::move(decoded);
  return true;
}

}  // namespace tallowen::http
