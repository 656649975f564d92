/*
 * Runs a real HTTP server on loopback in place of the Messages API and builds the JSON replies it
 * gives. A POST to /v1/messages goes through take(), which records the request and picks a reply;
 * the route then waits out the reply's delay, watching for a client that hangs up, and fills in
 * the response. One mutex guards the recorded requests, queue, default reply, handler and hang-up
 * count, because requests are served while the test goes on. The scoped environment classes at the
 * end point the code under test at the fake and put the old variables back.
 */
#include "support/fake_messages_api.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/cancel.h"
#include "http/router.h"
#include "http/server.h"
#include "json/writer.h"

namespace tallowen::testing {
namespace {

// Requests as large as a client may send, the server's own limit aside.
constexpr std::size_t kBodyLimit = 64 << 20;

// Folds ASCII letters only, whatever the locale, which is enough for header names. The length
// check first keeps b[i] in range.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

}  // namespace

std::string JSONString(std::string_view text) {
  json::Writer w;
  w.String(text);
  return std::move(w).Finish().value();  // a text alone always encodes
}

// contentJSON is spliced in unchecked, so it must be a valid JSON array for the body to parse.
FakeReply ContentReply(std::string_view contentJSON) {
  FakeReply reply;
  reply.body = R"({"id":"msg_fake","type":"message","role":"assistant","model":"claude-haiku-4-5-20251001","content":)" +
               std::string(contentJSON) +
               R"(,"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":5}})";
  return reply;
}

// The text is escaped as a string, so {"items":[]} arrives as "{\"items\":[]}" inside the block,
// and the client has to parse it a second time.
FakeReply TextReply(std::string_view text) {
  return ContentReply(R"([{"type":"text","text":)" + JSONString(text) + "}]");
}

FakeReply ErrorReply(int status, std::string_view errorType, std::string_view message,
                     std::string_view requestID) {
  FakeReply reply;
  reply.status = status;
  reply.body = R"({"type":"error","error":{"type":)" + JSONString(errorType) +
               R"(,"message":)" + JSONString(message) + "}}";
  if (!requestID.empty()) reply.headers.emplace_back("request-id", std::string(requestID));
  return reply;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return hasHeader(headers, name);
}

FakeMessagesAPI::FakeMessagesAPI()
    : default_(TextReply(R"({"items":[]})")), router_(std::make_unique<http::Router>()) {
  // The route is in place before the server listens, so no request can arrive and find it missing.
  router_->Handle("POST /v1/messages", [this](const http::Request& req, http::Response& res) {
    FakeReply reply = take(RecordedRequest{req.method, req.target, req.headers, req.body});
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    // Waits in steps of 2 ms so that a hang-up is noticed soon. With a delay of 0 the loop body
    // does not run, so no hang-up is counted.
    while (std::chrono::steady_clock::now() < until) {
      if (base::IsCancelled(req.cancelled)) {
        noteHangUp();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    res.status = reply.status;
    res.headers = reply.headers;
    if (!hasHeader(res.headers, "Content-Type")) {
      res.headers.emplace_back("Content-Type", "application/json");
    }
    res.body = std::move(reply.body);
  }, http::Blocking::kMay, kBodyLimit);  // it waits out the reply's delay
  server_ = std::make_unique<http::Server>(*router_);
  if (Status s = server_->Listen("127.0.0.1:0"); !s) {
    std::fprintf(stderr, "fake Messages API: %s\n", s.message().c_str());
    std::abort();
  }
  // Port 0 above lets the system choose, so the real number is known only after Listen.
  port_ = server_->Port();
  server_->Start();
}

// Stops the server before the members go, since the route uses this object's mutex and queue.
FakeMessagesAPI::~FakeMessagesAPI() { server_->Stop(); }

std::string FakeMessagesAPI::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

FakeReply FakeMessagesAPI::take(RecordedRequest req) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    changed_.notify_all();
    // A copy, so that a SetHandler call meanwhile cannot destroy the handler while it runs.
    handler = handler_;
  }
  // Outside the lock, so that a handler may use the fake itself.
  if (handler) return handler(req);
  std::lock_guard<std::mutex> lock(mu_);
  // The default is copied and serves again and again, while a queued reply is moved out and used
  // once.
  if (queue_.empty()) return default_;
  FakeReply reply = std::move(queue_.front());
  queue_.pop_front();
  return reply;
}

void FakeMessagesAPI::noteHangUp() {
  std::lock_guard<std::mutex> lock(mu_);
  ++hangUps_;
  changed_.notify_all();
}

void FakeMessagesAPI::Enqueue(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeMessagesAPI::SetDefault(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

void FakeMessagesAPI::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// The handler and the default reply stay as they were set.
void FakeMessagesAPI::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  queue_.clear();
  hangUps_ = 0;
}

std::vector<RecordedRequest> FakeMessagesAPI::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeMessagesAPI::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int FakeMessagesAPI::HangUps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hangUps_;
}

bool FakeMessagesAPI::WaitForHangUps(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is checked before sleeping, so hang-ups that came before the call count too.
  // Wake-ups from take() only make it look again.
  return changed_.wait_for(lock, timeout, [&] { return hangUps_ >= count; });
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was set but empty from one that was not set; the destructor treats
    // them differently.
    hadValue_ = true;
    // Copied now, because the pointer from getenv may not outlive the setenv below.
    previous_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    hadValue_ = true;
    previous_ = old;
  }
  ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedNoProxy::ScopedNoProxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    // Held by pointer because a ScopedEnv can be neither copied nor moved when the vector grows.
    unset_.push_back(std::make_unique<ScopedEnv>(name));
  }
}

}  // namespace tallowen::testing
