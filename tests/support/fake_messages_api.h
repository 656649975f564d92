#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowen::http {
class Router;
class Server;
}  // namespace tallowen::http

namespace tallowen::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer of the fake service.
struct FakeReply {
  int status = 200;
  // Sent as given; "Content-Type: application/json" is added when absent.
  Headers headers;
  std::string body;
  // How long to wait before answering. The wait ends early when the client
  // hangs up, and the hang-up is counted (see HangUps).
  std::chrono::milliseconds delay{0};
};

// A 200 reply whose content is one text block holding `text`, as the service
// writes it.
FakeReply TextReply(std::string_view text);
// A 200 reply with the given content blocks ("[...]", written as is).
FakeReply ContentReply(std::string_view contentJSON);
// An error reply in the service's form, {"type":"error","error":{...}}, with
// a request-id header when requestID is not empty.
FakeReply ErrorReply(int status, std::string_view errorType, std::string_view message,
                     std::string_view requestID = "");

// A request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // names as sent
  std::string body;

  // The value of the first header of that name (any case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The Messages API as far as the tests need it: an HTTP server on
// 127.0.0.1 (a free port) that answers POST /v1/messages. Replies come from
// the handler when one is set, else from the queue in order, else the
// default reply (TextReply of {"items":[]}). Every request is recorded
// before it is answered. Safe to use from any thread.
//
//   FakeMessagesAPI fake;
//   ScopedEnv base("ANTHROPIC_BASE_URL", fake.base_url());
//   fake.Enqueue(TextReply(R"({"items":[...]})"));
//   ... run the code under test ...
//   EXPECT_EQ(fake.Requests().at(0).Header("X-Api-Key"), "sk-test");
class FakeMessagesAPI {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeMessagesAPI();  // listening and serving when it returns
  ~FakeMessagesAPI();
  FakeMessagesAPI(const FakeMessagesAPI&) = delete;
  FakeMessagesAPI& operator=(const FakeMessagesAPI&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for ANTHROPIC_BASE_URL.
  std::string base_url() const;

  void Enqueue(FakeReply reply);
  void SetDefault(FakeReply reply);
  // Answers every request with handler(request); nullptr goes back to the queue.
  void SetHandler(Handler handler);
  // Forgets the recorded requests, the hang-ups and the queue.
  void Reset();

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Requests whose client went away while the fake was delaying its reply.
  int HangUps() const;
  // Waits until at least `count` hang-ups were seen; false on time-out.
  bool WaitForHangUps(int count, std::chrono::milliseconds timeout) const;

 private:
  // Records the request and picks its reply.
  FakeReply take(RecordedRequest req);
  void noteHangUp();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::deque<FakeReply> queue_;
  FakeReply default_;
  Handler handler_;
  int hangUps_ = 0;

  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

// Sets (or, with no value, unsets) an environment variable for the object's
// lifetime and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  explicit ScopedEnv(std::string name);  // unsets it
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string previous_;
};

// Unsets the proxy variables that libcurl reads (http_proxy, HTTPS_PROXY,
// ALL_PROXY and the like) for the object's lifetime, so that requests to a
// fake on loopback go straight to it on a machine that sets a proxy.
class ScopedNoProxy {
 public:
  ScopedNoProxy();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

// Text as a JSON string literal, quotes included.
std::string JSONString(std::string_view text);

}  // namespace tallowen::testing
