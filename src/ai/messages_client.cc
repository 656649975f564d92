#include "ai/messages_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tallowen::ai {
namespace {

using std::chrono::milliseconds;

constexpr long kPollIntervalMs = 100;

// Owners of libcurl's handles, released on every way out.
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// What every transfer shares: the DNS cache and TLS sessions behind one
// share handle, and idle multi handles, each keeping the connections of
// the transfers it ran. Connections stay in a multi handle rather than the
// share handle because libcurl does not support a shared connection cache
// across concurrent threads; a multi handle is used by one thread at a time.
class Transport {
 public:
  static Transport& Get() {
    static Transport* transport = new Transport();  // lives for the process
    return *transport;
  }

  CURLSH* share() const { return share_; }

  // An idle multi handle, the most recently used first so that sequential
  // requests find their connection still open, or a new one.
  CURLM* TakeMulti() {
    {
      base::LockGuard<base::Mutex> lock(poolMutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  void ReturnMulti(CURLM* multi) {
    {
      base::LockGuard<base::Mutex> lock(poolMutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  Transport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // libcurl pairs each lock() with an unlock() of the same data, which the
  // analysis cannot follow from one callback to the other.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
      NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Transport*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Transport*>(self)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  // One for each kind of data that the share handle shares; libcurl takes
  // and lets them go through lock() and unlock().
  base::Mutex locks_[CURL_LOCK_DATA_LAST];
  base::Mutex poolMutex_;
  std::vector<CURLM*> idle_ GUARDED_BY(poolMutex_);
};

// A multi handle lent by the pool with one transfer added to it; the
// transfer is removed and the handle given back when this goes away.
// Removing an unfinished transfer closes its connection, which tells the
// service that nobody waits for the answer any more.
class LentMulti {
 public:
  explicit LentMulti(CURL* easy) : multi_(Transport::Get().TakeMulti()), easy_(easy) {
    curl_multi_add_handle(multi_, easy_);
  }
  ~LentMulti() {
    curl_multi_remove_handle(multi_, easy_);
    Transport::Get().ReturnMulti(multi_);
  }
  LentMulti(const LentMulti&) = delete;
  LentMulti& operator=(const LentMulti&) = delete;

  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// The outcome of one attempt.
struct Attempt {
  bool cancelled = false;
  bool tooLarge = false;  // the reply passed kMaxReplyBytes; the transfer was ended
  std::size_t received = 0;  // bytes of header lines and body so far
  CURLcode code = CURLE_OK;
  std::string transportError;  // set when code is not CURLE_OK
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool Succeeded() const { return code == CURLE_OK && status >= 200 && status <= 299; }

  // Counts `n` more bytes of the reply: false once they pass the limit.
  bool Take(std::size_t n) {
    if (n > kMaxReplyBytes - received) {
      tooLarge = true;
      return false;
    }
    received += n;
    return true;
  }

  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (base::EqualFold(key, name)) return value;
    }
    return "";
  }
};

// A callback that takes fewer bytes than it was given ends the transfer.
size_t onBody(char* data, size_t size, size_t count, void* out) {
  auto* attempt = static_cast<Attempt*>(out);
  if (!attempt->Take(size * count)) return 0;
  attempt->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* out) {
  auto* attempt = static_cast<Attempt*>(out);
  if (!attempt->Take(size * count)) return 0;
  std::string_view line(data, size * count);
  // A new status line (after an interim reply) starts a new header set.
  if (line.substr(0, 5) == "HTTP/") {
    attempt->headers.clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  attempt->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  return size * count;
}

// Failures of reaching the service that a later attempt may not meet.
bool isConnectionError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

FailedAttempt factsOf(const Attempt& a) {
  FailedAttempt f;
  f.NoReply = a.code != CURLE_OK;
  f.Transient = f.NoReply && isConnectionError(a.code);
  f.Status = a.status;
  f.ShouldRetry = a.Header("x-should-retry");
  f.RetryAfterMs = a.Header("retry-after-ms");
  f.RetryAfter = a.Header("retry-after");
  return f;
}

double jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

// Sleeps for `wait` unless ctx fires first; returns false when it fired.
bool sleepUnlessCancelled(const base::CancelFlag& ctx, milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!base::IsCancelled(ctx)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - now, milliseconds(kPollIntervalMs / 2)));
  }
  return false;
}

// The headers of every request; the key goes only into X-Api-Key.
HeaderList requestHeaders(const std::string& apiKey) {
  HeaderList list;
  for (const std::string& h :
       {"X-Api-Key: " + apiKey, std::string("anthropic-version: 2023-06-01"),
        std::string("Content-Type: application/json"),
        std::string("Accept: application/json"),
        // No "Expect: 100-continue" round trip before the body.
        std::string("Expect:")}) {
    // The head stays the same once there is one; a failed append leaves the
    // list as it was.
    if (curl_slist* grown = curl_slist_append(list.get(), h.c_str())) {
      static_cast<void>(list.release());
      list.reset(grown);
    }
  }
  return list;
}

// A transfer set up for one attempt.
EasyHandle newTransfer(const Endpoint& endpoint, const std::string& url, const std::string& body,
                       curl_slist* headers, milliseconds timeout, Attempt* attempt,
                       char* errorText) {
  EasyHandle handle(curl_easy_init());
  CURL* easy = handle.get();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, Transport::Get().share());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.CAFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, endpoint.CAFile.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Tallowen/" TALLOWEN_VERSION);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, attempt);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, attempt);
  return handle;
}

// Runs one attempt on a pooled multi handle, polling ctx between waits.
Attempt perform(const base::CancelFlag& ctx, const Endpoint& endpoint, const std::string& url,
                const std::string& body, curl_slist* headers, milliseconds timeout) {
  Attempt attempt;
  char errorText[CURL_ERROR_SIZE] = {};
  const EasyHandle easy =
      newTransfer(endpoint, url, body, headers, timeout, &attempt, errorText);
  const LentMulti multi(easy.get());
  int running = 1;
  while (running > 0) {
    if (base::IsCancelled(ctx)) {
      attempt.cancelled = true;
      return attempt;
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr);
  }
  int left = 0;
  attempt.code = CURLE_RECV_ERROR;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) attempt.code = msg->data.result;
  }
  if (attempt.code == CURLE_OK) {
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &attempt.status);
  } else {
    std::string text = errorText;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    attempt.transportError = text.empty() ? curl_easy_strerror(attempt.code) : text;
  }
  return attempt;
}

}  // namespace

MessagesClient::MessagesClient(std::string apiKey, Endpoint endpoint, RetryPolicy policy)
    : apiKey_(std::move(apiKey)), endpoint_(std::move(endpoint)), policy_(policy) {}

Result<std::vector<ContentBlock>> MessagesClient::CreateMessage(
    const base::CancelFlag& ctx, const std::string& body) const {
  const std::string url = endpoint_.MessagesURL();
  const std::string prefix = "POST " + ShownAddress(url) + ": ";
  const Error canceled(prefix + "context canceled");
  if (base::IsCancelled(ctx)) return canceled;

  const HeaderList headers = requestHeaders(apiKey_);
  Attempt attempt;
  for (int retry = 0;; ++retry) {
    attempt = perform(ctx, endpoint_, url, body, headers.get(), policy_.AttemptTimeout);
    if (attempt.cancelled) return canceled;
    if (attempt.tooLarge) return Error(kReplyTooLarge);
    if (attempt.Succeeded()) break;
    const std::optional<milliseconds> wait =
        RetryWait(factsOf(attempt), retry, policy_, std::time(nullptr), jitter());
    if (!wait) break;
    if (!sleepUnlessCancelled(ctx, *wait)) return canceled;
  }

  if (attempt.code != CURLE_OK) {
    return Error(prefix + ServiceText(attempt.transportError, apiKey_));
  }
  if (!attempt.Succeeded()) {
    std::string msg = prefix + std::to_string(attempt.status);
    if (std::string_view reason = ReasonPhrase(static_cast<int>(attempt.status)); !reason.empty()) {
      msg.append(" ").append(reason);
    }
    // What the service sent, its request id among it, counts as one text.
    std::string sent;
    if (std::string id = attempt.Header("request-id"); !id.empty()) {
      sent.append("(Request-ID: ").append(id).append(") ");
    }
    sent += attempt.body;
    return Error(msg + " " + ServiceText(sent, apiKey_));
  }
  Result<std::vector<ContentBlock>> blocks = DecodeContent(attempt.body);
  if (!blocks) return Error(prefix + ServiceText(blocks.error().message, apiKey_));
  return blocks;
}

}  // namespace tallowen::ai
