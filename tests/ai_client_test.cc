// The Messages API client against the fake service on loopback: the request
// on the wire, error texts, retries, time limits, cancellation, connection
// reuse and TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ai/messages_client.h"
#include "support/fake_messages_api.h"
#include "support/front_proxy.h"
#include "support/temp_dir.h"

namespace tallowen::ai {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::ErrorReply;
using testing::FakeMessagesAPI;
using testing::FakeReply;
using testing::FrontProxy;
using testing::TextReply;

constexpr const char* kKey = "sk-ant-test-key";
constexpr const char* kBody = R"({"model":"m","max_tokens":1})";

RetryPolicy fast() {
  RetryPolicy p;
  p.InitialBackoff = milliseconds(1);
  return p;
}

long msSince(steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
}

std::shared_ptr<std::atomic<bool>> newFlag() { return std::make_shared<std::atomic<bool>>(false); }

// Fires the flag after `after` on a thread of its own.
std::thread fireLater(std::shared_ptr<std::atomic<bool>> flag, milliseconds after) {
  return std::thread([flag, after] {
    std::this_thread::sleep_for(after);
    flag->store(true);
  });
}

FakeReply withHeader(FakeReply r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

class AiClientTest : public ::testing::Test {
 protected:
  Result<std::vector<ContentBlock>> call(RetryPolicy policy = fast(),
                                         const base::CancelFlag& ctx = nullptr,
                                         const std::string& body = kBody) {
    Result<std::vector<ContentBlock>> r =
        MessagesClient(kKey, endpoint, policy).CreateMessage(ctx, body);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message.find(kKey), std::string::npos) << "the key leaked";
    }
    return r;
  }
  // The quoted address as errors show it.
  std::string url() const {
    std::string quoted = "\"";
    quoted += fake.base_url();
    quoted += "/v1/messages\"";
    return quoted;
  }

  testing::ScopedNoProxy direct;
  FakeMessagesAPI fake;
  Endpoint endpoint{fake.base_url(), ""};
};

TEST_F(AiClientTest, SendsExactlyTheRequest) {
  fake.Enqueue(TextReply("hello"));
  // Large enough that a client would otherwise ask for 100-continue first.
  const std::string body = R"({"text":")" + std::string(2 << 20, 'x') + R"("})";
  Result<std::vector<ContentBlock>> blocks = call(fast(), nullptr, body);
  ASSERT_TRUE(blocks.ok()) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].Text, "hello");

  ASSERT_EQ(fake.RequestCount(), 1u);
  const testing::RecordedRequest req = fake.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_TRUE(req.body == body);
  EXPECT_EQ(req.Header("X-Api-Key"), kKey);
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "Tallowen/" TALLOWEN_VERSION);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"accept", "anthropic-version", "content-length",
                                          "content-type", "host", "user-agent", "x-api-key"}));
}

TEST(AiEndpointTest, FromTheEnvironmentsValues) {
  struct Case {
    const char *base, *certFile, *caBundle;
    const char *url, *caFile;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "https://api.anthropic.com/v1/messages", ""},
      {"", "", "", "https://api.anthropic.com/v1/messages", ""},
      {"http://127.0.0.1:9//", nullptr, nullptr, "http://127.0.0.1:9/v1/messages", ""},
      {"https://proxy.example/llm", "/ca.pem", "/bundle.pem",
       "https://proxy.example/llm/v1/messages", "/ca.pem"},
      {nullptr, "", "/bundle.pem", "https://api.anthropic.com/v1/messages", "/bundle.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Endpoint e = EndpointFrom(c.base, c.certFile, c.caBundle);
    EXPECT_EQ(e.MessagesURL(), c.url);
    EXPECT_EQ(e.CAFile, c.caFile);
  }
}

TEST(AiEndpointTest, AddressWithoutUserInfo) {
  struct Case {
    const char *url, *shown;
  };
  const Case cases[] = {
      {"http://user:pass@host:8/v1/messages", "http://host:8/v1/messages"},
      {"https://user@host/v1/messages", "https://host/v1/messages"},
      {"http://a:b@c@host/x?y=@z", "http://host/x?y=@z"},
      // A password may hold '/', '?' or '#' unencoded.
      {"http://u:pa/ss@host/v1", "http://host/v1"},
      {"http://u:12?3#4@host/v1", "http://host/v1"},
      // Ambiguous with a password that holds '/': all before '@' goes.
      {"http://host/a@b", "http://b"},
      {"https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/messages"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutUserInfo(c.url), c.shown) << c.url;
}

TEST(AiEndpointTest, ShownAddress) {
  struct Case {
    const char *url, *shown;
  };
  const Case cases[] = {
      {"http://u:123/secret@host/v1/messages", "\"http://host/v1/messages\""},
      {"127.0.0.1:9/v1/messages", "\"127.0.0.1:9/v1/messages\""},
      // libcurl reads none of these as an address.
      {"http://u:p/secret@host/v1/messages", "[ANTHROPIC_BASE_URL]"},
      {"http://u:p?secret@host/v1/messages", "[ANTHROPIC_BASE_URL]"},
      {"http://ho st/v1/messages", "[ANTHROPIC_BASE_URL]"},
      {"not an address", "[ANTHROPIC_BASE_URL]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownAddress(c.url), c.shown) << c.url;
}

// What the service sends, made fit for a message: the key never shows,
// and a long text is cut where no letter is split.
TEST(AiServiceTextTest, RedactsAndCuts) {
  const std::string key = "sk-KEY";
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text, key, want;
  };
  const Case cases[] = {
      {"short text unchanged", "oops", key, "oops"},
      {"every occurrence", "sk-KEY and sk-KEYsk-KEY.", key, "[redacted] and [redacted][redacted]."},
      {"no key, nothing replaced", "sk-KEY", "", "sk-KEY"},
      {"2,000 bytes kept whole", std::string(2000, 'a'), key, std::string(2000, 'a')},
      {"2,001 bytes cut", std::string(2001, 'a'), key, std::string(2000, 'a') + ellipsis},
      {"a letter at the cut goes whole", std::string(1999, 'a') + "\u00e9", key,
       std::string(1999, 'a') + ellipsis},
      {"redacted before the cut", std::string(1995, 'a') + key, key,
       std::string(1995, 'a') + "[reda" + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceText(c.text, c.key), c.want);
  }
}

// When to try again, and after how long, from the facts of one attempt.
TEST(AiRetryTest, WaitAfterAFailedAttempt) {
  RetryPolicy policy;  // 2 retries, 500 ms doubled up to 8 s, asks up to 60 s
  const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  auto reply = [](long status, std::string shouldRetry = "", std::string ms = "",
                  std::string after = "") {
    FailedAttempt a;
    a.Status = status;
    a.ShouldRetry = std::move(shouldRetry);
    a.RetryAfterMs = std::move(ms);
    a.RetryAfter = std::move(after);
    return a;
  };
  auto noReply = [](bool transient) {
    FailedAttempt a;
    a.NoReply = true;
    a.Transient = transient;
    return a;
  };
  struct Case {
    const char* name;
    FailedAttempt attempt;
    int retries;
    double jitter;
    long waitMs;  // -1: no retry
  };
  const Case cases[] = {
      {"overloaded", reply(529), 0, 0, 500},
      {"server error, second retry", reply(500), 1, 0, 1000},
      {"retries used up", reply(500), 2, 0, -1},
      {"timeout, conflict, rate limit", reply(408), 0, 0, 500},
      {"conflict", reply(409), 0, 0, 500},
      {"rate limit", reply(429), 0, 0, 500},
      {"unauthorized is final", reply(401), 0, 0, -1},
      {"bad request is final", reply(400), 0, 0, -1},
      {"told to retry", reply(400, "true"), 0, 0, 500},
      {"told not to retry", reply(503, "false"), 0, 0, -1},
      {"jitter takes up to a quarter", reply(503), 0, 0.5, 437},
      {"retry-after-ms", reply(429, "", "150"), 0, 0.9, 150},
      {"retry-after in seconds", reply(429, "", "", "0.2"), 0, 0, 200},
      {"retry-after-ms first", reply(429, "", "150", "3"), 0, 0, 150},
      {"unreadable retry-after-ms", reply(429, "", "soon", "3"), 0, 0, 3000},
      {"retry-after as a date", reply(429, "", "", "Tue, 14 Nov 2023 22:13:30 GMT"), 0, 0, 10000},
      {"retry-after in the past", reply(429, "", "", "Tue, 14 Nov 2023 22:13:10 GMT"), 0, 0, 500},
      {"asked beyond the limit", reply(429, "", "120000"), 0, 0, 500},
      {"connection refused", noReply(true), 0, 0, 500},
      {"connection refused, backoff capped", noReply(true), 1, 0, 1000},
      {"other transport failure", noReply(false), 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<milliseconds> wait = RetryWait(c.attempt, c.retries, policy, now, c.jitter);
    if (c.waitMs < 0) {
      EXPECT_FALSE(wait.has_value());
    } else {
      ASSERT_TRUE(wait.has_value());
      EXPECT_EQ(wait->count(), c.waitMs);
    }
  }
  RetryPolicy capped;
  capped.MaxRetries = 10;
  EXPECT_EQ(RetryWait(reply(500), 6, capped, now, 0)->count(), 8000);
}

TEST_F(AiClientTest, ErrorStatusText) {
  const std::string body = R"({"type":"error","error":{"type":"authentication_error",)"
                           R"("message":"invalid x-api-key"}})";
  struct Case {
    FakeReply reply;
    std::string want;  // after the quoted address
  };
  const Case cases[] = {
      {ErrorReply(401, "authentication_error", "invalid x-api-key", "req_011CSHoEeqs5C35K2UUqR7Fy"),
       ": 401 Unauthorized (Request-ID: req_011CSHoEeqs5C35K2UUqR7Fy) " + body},
      {ErrorReply(401, "authentication_error", "invalid x-api-key"), ": 401 Unauthorized " + body},
      {FakeReply{529, {}, "overloaded", milliseconds(0)}, ": 529 overloaded"},
      {FakeReply{404, {{"request-id", "req_1"}}, "", milliseconds(0)},
       ": 404 Not Found (Request-ID: req_1) "},
  };
  RetryPolicy once = fast();
  once.MaxRetries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake.Enqueue(c.reply);
    Result<std::vector<ContentBlock>> r = call(once);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "POST " + url() + c.want);
  }
}

TEST_F(AiClientTest, RetriesTransientFailuresOnly) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    bool ok;
    std::size_t requests;
  };
  const FakeReply good = TextReply("{}");
  auto status = [](int s) { return FakeReply{s, {}, "{}", milliseconds(0)}; };
  const Case cases[] = {
      {"overloaded, then success", {status(529), good}, true, 2},
      {"unauthorized is final", {status(401), good}, false, 1},
      {"bad request is final", {status(400), good}, false, 1},
      {"timeout, conflict, rate limit", {status(408), status(409), good}, true, 3},
      {"rate limit", {status(429), good}, true, 2},
      {"two retries at most", {status(500), status(502), status(503), good}, false, 3},
      {"told to retry", {withHeader(status(400), "x-should-retry", "true"), good}, true, 2},
      {"told not to retry", {withHeader(status(503), "x-should-retry", "false"), good}, false, 1},
      {"unreadable reply is final", {FakeReply{200, {}, "<html>", milliseconds(0)}, good}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    for (const FakeReply& r : c.replies) fake.Enqueue(r);
    Result<std::vector<ContentBlock>> r = call();
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message);
    EXPECT_EQ(fake.RequestCount(), c.requests);
  }
}

TEST_F(AiClientTest, UnreadableReplyIsAClientError) {
  fake.Enqueue(FakeReply{200, {}, "<html>", milliseconds(0)});
  Result<std::vector<ContentBlock>> r = call();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("POST " + url() + ": unreadable reply: ", 0), 0u)
      << r.error().message;
}

TEST_F(AiClientTest, WaitsAsTheReplyAsks) {
  // The default policy's first backoff is at least 375 ms: a shorter wait
  // shows that the reply's own figure was used.
  struct Case {
    const char* header;
    const char* value;
    long atLeastMs, belowMs;
  };
  const Case cases[] = {
      {"retry-after-ms", "150", 150, 370},
      {"retry-after", "0.2", 200, 370},
      {"retry-after-ms", "120000", 375, 1000},  // beyond 60 s: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    fake.Reset();
    fake.Enqueue(withHeader(FakeReply{429, {}, "{}", milliseconds(0)}, c.header, c.value));
    fake.Enqueue(TextReply("{}"));
    const auto start = steady_clock::now();
    ASSERT_TRUE(call(RetryPolicy{}).ok());
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_LT(elapsed, c.belowMs);
    EXPECT_EQ(fake.RequestCount(), 2u);
  }
}

TEST_F(AiClientTest, ConnectionFailures) {
  // A reset connection is tried again.
  FrontProxy proxy(fake.port());
  endpoint.BaseURL = proxy.base_url();
  proxy.ResetNext(1);
  Result<std::vector<ContentBlock>> r = call();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(proxy.Connections(), 2);
  EXPECT_EQ(fake.RequestCount(), 1u);

  // Nothing listening: curl's own words after the address.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  endpoint.BaseURL = closed;
  r = call();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("POST \"" + closed + "/v1/messages\": ", 0), 0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find("Couldn't connect to server"), std::string::npos)
      << r.error().message;
}

TEST_F(AiClientTest, AttemptTimeLimitIsReportedNotRetried) {
  fake.SetDefault(FakeReply{200, {}, R"({"content":[]})", milliseconds(3000)});
  RetryPolicy policy = fast();
  policy.AttemptTimeout = milliseconds(200);
  const auto start = steady_clock::now();
  Result<std::vector<ContentBlock>> r = call(policy);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(msSince(start), 1500);
  EXPECT_EQ(r.error().message.rfind("POST " + url() + ": Operation timed out", 0), 0u)
      << r.error().message;
  EXPECT_EQ(fake.RequestCount(), 1u);
  EXPECT_TRUE(fake.WaitForHangUps(1, milliseconds(2000)));
}

TEST_F(AiClientTest, CancellationEndsTheCallAndTheConnection) {
  fake.SetDefault(FakeReply{200, {}, R"({"content":[]})", milliseconds(5000)});
  auto flag = newFlag();
  std::thread firing = fireLater(flag, milliseconds(100));
  const auto start = steady_clock::now();
  Result<std::vector<ContentBlock>> r = call(fast(), flag);
  const long elapsed = msSince(start);
  firing.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "POST " + url() + ": context canceled");
  EXPECT_LT(elapsed, 1000);
  EXPECT_TRUE(fake.WaitForHangUps(1, milliseconds(1000)));
  EXPECT_EQ(fake.RequestCount(), 1u);  // no retry after a cancellation
}

TEST_F(AiClientTest, CancellationDuringTheRetryWaitAndBefore) {
  fake.Enqueue(withHeader(FakeReply{503, {}, "{}", milliseconds(0)}, "retry-after-ms", "5000"));
  auto flag = newFlag();
  std::thread firing = fireLater(flag, milliseconds(100));
  const auto start = steady_clock::now();
  Result<std::vector<ContentBlock>> r = call(RetryPolicy{}, flag);
  firing.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "POST " + url() + ": context canceled");
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(fake.RequestCount(), 1u);

  // A flag that has fired already sends nothing.
  r = call(fast(), flag);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fake.RequestCount(), 1u);
}

TEST_F(AiClientTest, ReusesConnections) {
  FrontProxy proxy(fake.port());
  endpoint.BaseURL = proxy.base_url();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call().ok());
  EXPECT_EQ(proxy.Connections(), 1);

  // Concurrent calls each get an answer; connections stay within the number
  // of callers.
  fake.SetDefault(FakeReply{200, {}, R"({"content":[{"type":"text","text":"ok"}]})",
                            milliseconds(20)});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        Result<std::vector<ContentBlock>> r =
            MessagesClient(kKey, endpoint, fast()).CreateMessage(nullptr, kBody);
        if (r.ok() && r->size() == 1 && (*r)[0].Text == "ok") ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 24);
  EXPECT_LE(proxy.Connections(), 1 + 6);
}

TEST_F(AiClientTest, HttpsWithTheNamedCA) {
  testing::TempDir dir;
  testing::TestCertificates certs;
  ASSERT_TRUE(testing::MakeTestCertificates(dir.path(), &certs));
  FrontProxy tls(fake.port(), certs.certFile, certs.keyFile);
  endpoint.BaseURL = tls.base_url();
  {
    // Without the CA the server is not trusted, and nothing reaches it.
    Result<std::vector<ContentBlock>> r = call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("POST \"" + tls.base_url() + "/v1/messages\": ", 0), 0u);
    EXPECT_EQ(fake.RequestCount(), 0u);
  }
  endpoint.CAFile = certs.caFile;
  for (int i = 0; i < 2; ++i) {
    Result<std::vector<ContentBlock>> r = call();
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  EXPECT_EQ(tls.Handshakes(), 1);  // the second call rode the first connection

  // Another file name gives connections of its own, verified against it.
  const std::string copy = dir.File("copy-of-ca.pem");
  testing::WriteFile(copy, testing::ReadFile(certs.caFile));
  endpoint.CAFile = copy;
  Result<std::vector<ContentBlock>> r = call();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(tls.Handshakes(), 2);
  EXPECT_EQ(fake.RequestCount(), 3u);
}

// A user name and password in the address reach the service, never a
// message.
// A reply is read up to its limit, and what the service sends reaches the
// message cut and without the key.
TEST_F(AiClientTest, RepliesAndTheirTextAreBounded) {
  RetryPolicy once = fast();
  once.MaxRetries = 0;
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    fake.Enqueue(FakeReply{status, {}, std::string(3 << 20, 'x'), milliseconds(0)});
    Result<std::vector<ContentBlock>> r = call(once);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "reply too large");
  }
  // Just under the limit, with room for the headers, is read whole.
  fake.Enqueue(TextReply(std::string(kMaxReplyBytes - 4096, 'x')));
  EXPECT_TRUE(call(once).ok());

  fake.Enqueue(FakeReply{400, {{"request-id", std::string("req-") + kKey}},
                         std::string("echo: ") + kKey + std::string(5000, 'y'), milliseconds(0)});
  Result<std::vector<ContentBlock>> r = call(once);
  ASSERT_FALSE(r.ok());
  const std::string want = "POST " + url() + ": 400 Bad Request ";
  EXPECT_EQ(r.error().message.substr(0, want.size()), want);
  EXPECT_EQ(r.error().message.substr(want.size()),
            ServiceText(std::string("(Request-ID: req-") + kKey + ") echo: " + kKey +
                            std::string(5000, 'y'),
                        kKey));
  EXPECT_NE(r.error().message.find("(Request-ID: req-[redacted]) echo: [redacted]yyy"),
            std::string::npos);
}

TEST_F(AiClientTest, UserInfoStaysOutOfMessages) {
  endpoint.BaseURL = "http://someone:s3cret-pw@127.0.0.1:" + std::to_string(fake.port());
  fake.Enqueue(ErrorReply(401, "authentication_error", "invalid x-api-key"));
  RetryPolicy once = fast();
  once.MaxRetries = 0;
  Result<std::vector<ContentBlock>> r = call(once);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("POST " + url() + ": 401 Unauthorized ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(r.error().message.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(r.error().message.find("someone"), std::string::npos);
  EXPECT_EQ(fake.RequestCount(), 1u);
}

}  // namespace
}  // namespace tallowen::ai
