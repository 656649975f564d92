// The real program fed hostile input: a few thousand seeded requests with
// broken framing, broken JSON and odd paths, hostile model replies, and 200
// clients that trickle a byte a second. The program must never die, must
// keep answering others promptly, must answer every API error in its JSON
// form, and must never show the API key. TALLOWEN_LONG_TESTS multiplies the
// counts and durations; TALLOWEN_TEST_SEED replaces the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_messages_api.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;
using namespace std::string_literals;

constexpr int kQuickCases = 3000;

std::uint64_t seed() {
  const char* s = std::getenv("TALLOWEN_TEST_SEED");
  return s != nullptr && *s != '\0' ? std::strtoull(s, nullptr, 10) : 20240611;
}

std::size_t below(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

template <class T>
const T& oneOf(Rng& rng, const std::vector<T>& options) {
  return options[below(rng, options.size())];
}

std::string randomBytes(Rng& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// One hostile request.
struct Case {
  std::string kind;
  std::string bytes;
  // Well-framed and aimed at an API route with its method: every error
  // reply must then be the API's JSON form.
  bool api = false;
  // Half-close after sending, so that a request cut short ends.
  bool shutdown = false;
};

// JSON values of every awkward kind, for any field.
const std::vector<std::string> kOddValues = {
    "true", "[]", "{}", "\"text\"", "1.5", "1e400", "-1e400", "-0", "0", "-1", "1e-400",
    "123456789012345678901234567890", "9223372036854775808", "-9223372036854775809",
    "9223372036854775807", "null", "\"\\u0000\"", "\"\\ud800\"", "\"\xff\xfe\"",
    "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "[1,2", "\"unterminated",
    "1.7976931348623157e308", "4.9e-324", "\"<script>&\\u2028\"", "NaN", "Infinity",
};

const std::vector<std::string> kFields = {
    "description", "type", "weight_kg", "current_weight_kg", "target_weight_kg", "height_cm",
    "age", "sex", "activity_level", "weekly_loss_kg", "DESCRIPTION", "Weight_KG",
};

// A body for one of the three routes that read JSON.
std::string hostileJSON(Rng& rng) {
  switch (below(rng, 9)) {
    case 0: {  // a valid body cut short
      std::string b = R"({"description":"evil-)" + std::to_string(below(rng, 8)) +
                      R"( toast","type":"food","weight_kg":70.5,"age":30})";
      return b.substr(0, below(rng, b.size()));
    }
    case 1: return randomBytes(rng, below(rng, 300));
    case 2: return std::string(100000, '[');
    case 3: {
      std::string nested;
      for (int i = 0; i < 50000; ++i) nested += "{\"description\":";
      return below(rng, 2) ? nested : R"({"description":)" + std::string(100000, '[') + "1";
    }
    case 4: return R"({"description":")" + std::string(below(rng, 2) ? 1 << 20 : 1 << 16, 'x') + "\"}";
    case 5: {  // several fields, each of an awkward kind, now and then beside the key
      std::string b = below(rng, 3) ? "{" : R"({"anthropic_api_key":")" + std::string(kLeakCheckKey) + "\",";
      for (std::size_t i = 0, n = 1 + below(rng, 4); i < n; ++i) {
        if (i) b += ",";
        b += "\"" + oneOf(rng, kFields) + "\":" + oneOf(rng, kOddValues);
      }
      return b + "}";
    }
    case 6: {  // NUL bytes inside and outside the strings
      std::string b = R"({"description":"a)";
      b += '\0';
      b += R"(b","weight_kg":)";
      b += '\0';
      return b + "1}";
    }
    case 7:  // a good first value followed by anything
      return R"({"description":"evil-)" + std::to_string(below(rng, 8)) + R"("})" +
             randomBytes(rng, below(rng, 40));
    default: return R"({"description":"evil-)" + std::to_string(below(rng, 8)) + R"("})";
  }
}

// The body framed by Content-Length or in chunks of random sizes.
Case jsonCase(Rng& rng) {
  static const std::vector<std::string> kRoutes = {"/api/entry", "/api/weighin", "/api/settings"};
  Case c{"json", "", true, false};
  const std::string body = hostileJSON(rng);
  const std::string& route = oneOf(rng, kRoutes);
  // Now and then from a page of another site, which is refused.
  const std::string origin =
      below(rng, 10) ? "Content-Type: application/json" : "Origin: http://evil.example";
  if (below(rng, 4) != 0) {
    c.bytes = RequestText("POST", route, body, {origin});
    if (body.empty()) c.bytes = RequestText("POST", route, "", {origin, "Content-Length: 0"});
    return c;
  }
  c.kind = "json-chunked";
  c.bytes = RequestText("POST", route, "", {origin, "Transfer-Encoding: chunked"});
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min(body.size() - at, 1 + below(rng, 5000));
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    c.bytes += std::string(size) + (below(rng, 4) ? "" : ";ext=1") + "\r\n" +
               body.substr(at, n) + "\r\n";
    at += n;
  }
  c.bytes += "0\r\n\r\n";
  return c;
}

const std::vector<std::string> kTargets = {
    "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/api/../../etc/passwd",
    "/..%2f..%2fetc%2fpasswd", "/.%2e/.%2e/etc/passwd", "//etc/passwd", "/%c0%ae%c0%ae/etc/passwd",
    "/api/day/..%2f..%2fetc%2fpasswd", "/api/day/%2e%2e", "/api/day/%00", "/api/day/%ff%fe",
    "/api/day/%", "/api/day/%zz", "/api/entry/%2e%2e", "/index.html/..", "/web/index.html",
    "/./index.html", "/api/today?q=%", "/api/autocomplete?q=%ff%00%25&q=x", "http://evil/api/today",
    "*", "/api/today#frag", "/api/day/<script>", "/api/day/2024-01-01%2F..",
    "/api/day/\xff\xfe", "/api/day/\x01", "//%0d%0aX-Injected:%20yes",
    "/api/day/%0d%0aX-Injected:%20yes", "/index.html?%0d%0aX-Injected:%20yes",
};

const std::vector<std::string> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH", "FOO",
    "BREW", "get", "M-SEARCH", "G@T", std::string(10000, 'X'),
};

// A request whose line or headers are hostile; these reach the router or
// stop at the server's parser.
Case headCase(Rng& rng) {
  Case c{"head", "", false, true};
  const std::string method = oneOf(rng, kMethods);
  switch (below(rng, 12)) {
    case 0: c.bytes = RequestText(method, "/" + std::string(1000 + below(rng, 200000), 'a')); break;
    case 1: c.bytes = RequestText(method, oneOf(rng, kTargets)); break;
    case 2:
      c.bytes = RequestText(method, "/api/today", "",
                            {"X-Long: " + std::string(below(rng, 2) ? 900000 : 1200000, 'v')});
      break;
    case 3: {
      std::vector<std::string> many;
      for (int i = 0; i < 5000; ++i) many.push_back("X-H" + std::to_string(i) + ": v");
      c.bytes = RequestText(method, "/api/settings", "", many);
      break;
    }
    case 4: {
      static const std::vector<std::string> kBad = {
          "X-Nul: a\0b"s, "X-Fold: a\r\n b", "NoColon", " Lead: x", "Bad Name: x",
          "Content-Length: -1", "Content-Length: abc", "Content-Length: 99999999999999999999",
          "Content-Length: 5\r\nContent-Length: 6", "Transfer-Encoding: gzip, chunked",
          "Transfer-Encoding: chunked\r\nContent-Length: 5", "Expect: 100-continue"};
      c.bytes = RequestText(method, "/api/weighin", "", {oneOf(rng, kBad)});
      break;
    }
    case 5: {
      static const std::vector<std::string> kVersions = {"HTTP/1.0", "HTTP/1.2", "HTTP/2.0",
                                                         "HTTP/0.9", "HTTX/1.1", "", "HTTP/1.1 extra"};
      c.bytes = method + " /api/today " + oneOf(rng, kVersions) + "\r\n\r\n";
      break;
    }
    case 6: c.bytes = "GET /api/settings HTTP/1.1\r\n\r\n"; break;  // no Host
    case 7: c.bytes = "GET /api/settings HTTP/1.0\r\n\r\n"; break;
    case 8: c.bytes = "GET /api/today HTTP/1.1\nHost: x\n\n"; break;
    case 9:  // chunk sizes that are no numbers, or absurd
      c.bytes = RequestText("POST", "/api/weighin", "", {"Transfer-Encoding: chunked"}) +
                oneOf(rng, std::vector<std::string>{"zz\r\n", "ffffffffffffffffffff\r\nab",
                                                     "-1\r\n", "5\r\nabc\r\n0\r\n\r\n"});
      break;
    case 10: c.bytes = randomBytes(rng, 1 + below(rng, 2000)); break;
    default: {  // any request cut at a random byte
      Case whole = jsonCase(rng);
      c.bytes = whole.bytes.substr(0, below(rng, whole.bytes.size()));
      c.kind = "truncated";
      return c;
    }
  }
  return c;
}

// Replies of the fake model to "evil-<n>" descriptions.
FakeReply evilReply(const RecordedRequest& req) {
  const std::size_t at = req.body.find("evil-");
  if (at == std::string::npos || at + 5 >= req.body.size()) return TextReply(R"({"items":[]})");
  // As many items as the service's output limit could hold; every one is
  // stored on its own, a few milliseconds each.
  std::string many = R"({"items":[)";
  for (int i = 0; i < 60; ++i) many += std::string(i ? "," : "") + R"({"name":"n","kcal":1})";
  switch (req.body[at + 5]) {
    case '0': return TextReply(std::string(100000, '['));
    case '1': return TextReply(R"({"items":[{"name":"a","kcal":1e400}]})");
    case '2': return TextReply(R"({"items":[{"name":"a","kcal":99999999999999999999}]})");
    case '3': return TextReply("{\"items\":[{\"name\":\"bad \xff\xfe utf8\",\"kcal\":5}]}");
    case '4': return TextReply(R"({"items":[{"name":"<b>&\u0000</b>","brand":"\ud800","kcal":-5}]})");
    case '5': return TextReply(many + "]}");
    case '6': return ContentReply(R"([{"type":"text","text":{"nested":true}}])");
    default: return TextReply("```json\n" + std::string(1 << 20, ' ') + "\n```");
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetHandler(evilReply);
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }

  // A plain request from a well-behaved client, timed.
  std::chrono::milliseconds normalRequest() {
    RawClient c(server_->port(), 5s);
    const auto start = Clock::now();
    auto r = c.Call("GET", "/api/settings");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(r && r->status == 200) << c.LastError();
    return took;
  }

  // The checks every reply must pass.
  void checkReply(const Case& c, const RawReply& r) {
    const std::string what = c.kind + " " + c.bytes.substr(0, 60);
    EXPECT_EQ(r.head.find(kLeakCheckKey), std::string::npos) << what;
    EXPECT_EQ(r.body.find(kLeakCheckKey), std::string::npos) << what;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << what;
    EXPECT_FALSE(r.HasHeader("X-Injected")) << what;
    const bool json = r.Header("Content-Type") == "application/json";
    if (r.status >= 400 && (json || c.api)) {
      EXPECT_TRUE(APIError(r).has_value()) << what << " -> " << r.status << " " << r.body;
    }
    // Only an API error may be a 5xx: never a handler that failed outright.
    if (r.status >= 500) {
      EXPECT_TRUE(json) << what << " -> " << r.status << " " << r.body;
    }
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(HostileTest, SeededHostileRequestsNeverHurtTheServer) {
  const std::uint64_t s = seed();
  SCOPED_TRACE("seed " + std::to_string(s) + " (TALLOWEN_TEST_SEED)");
  Rng rng(s);
  const int cases = kQuickCases * LongTestFactor();
  std::map<int, int> statuses;  // 0: closed without a reply
  std::chrono::milliseconds slowest{0};
  int unanswered = 0;
  std::size_t modelCalls = 0;
  const auto start = Clock::now();

  for (int i = 0; i < cases; ++i) {
    const Case c = below(rng, 2) ? jsonCase(rng) : headCase(rng);
    RawClient client(server_->port(), 10s);
    ASSERT_TRUE(client.Connect()) << "case " << i << ": " << client.LastError();
    if (!client.Send(c.bytes)) {
      // The server may refuse early and close while a big request is sent.
      ++statuses[0];
      continue;
    }
    if (c.shutdown) client.ShutdownWrite();
    std::optional<RawReply> r;
    do {
      r = client.Read(c.bytes.compare(0, 5, "HEAD ") == 0);
    } while (r && r->status < 200);
    if (r) {
      ++statuses[r->status];
      checkReply(c, *r);
    } else if (client.LastError().find("timed out") != std::string::npos) {
      ++unanswered;
      ADD_FAILURE() << "case " << i << " (" << c.kind << ") neither answered nor closed: "
                    << c.bytes.substr(0, 80);
    } else {
      ++statuses[0];
      EXPECT_FALSE(c.api) << "case " << i << " closed without a reply: " << c.bytes.substr(0, 80);
    }
    if (i % 100 == 99) {
      ASSERT_TRUE(server_->Alive()) << "died at case " << i << "\n" << server_->Stderr();
      slowest = std::max(slowest, normalRequest());
      // The fake keeps every request it saw; some are a megabyte.
      modelCalls += fake_.RequestCount();
      fake_.Reset();
    }
  }
  ASSERT_TRUE(server_->Alive()) << server_->Stderr();
  slowest = std::max(slowest, normalRequest());
  std::cout << "[ figures  ] " << cases << " hostile requests (seed " << s << ") in "
            << std::chrono::duration<double>(Clock::now() - start).count()
            << " s; statuses " << ::testing::PrintToString(statuses)
            << "; slowest normal request " << slowest.count() << " ms; "
            << modelCalls + fake_.RequestCount() << " model calls\n";
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(slowest, 1s);
  EXPECT_EQ(server_->Stderr().find(kLeakCheckKey), std::string::npos);
}

TEST_F(HostileTest, PipelinedChunkedAndOldStyleRequests) {
  RawClient c(server_->port());
  ASSERT_TRUE(c.Connect());
  // Five requests in one write, answered in order on the one connection.
  const std::string weighIn = R"({"weight_kg":68.25})";
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/settings") +
                     RequestText("POST", "/api/weighin", weighIn) + RequestText("GET", "/nothing") +
                     RequestText("HEAD", "/") + RequestText("GET", "/api/weight-history")));
  const std::vector<std::pair<int, bool>> expected = {
      {200, false}, {201, false}, {404, false}, {200, true}, {200, false}};
  for (const auto& [status, head] : expected) {
    auto r = c.Read(head);
    ASSERT_TRUE(r) << c.LastError();
    EXPECT_EQ(r->status, status) << r->body;
    if (status == 200 && !head) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
    }
    if (head) {
      EXPECT_EQ(r->body, "");
    }
  }

  // A chunked body with extensions reaches the handler whole.
  ASSERT_TRUE(c.Send(RequestText("POST", "/api/weighin", "", {"Transfer-Encoding: chunked"}) +
                     "3;x=y\r\n{\"w\r\n10\r\neight_kg\": 66.5}\r\n0\r\n\r\n"));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked) << c.LastError();
  EXPECT_EQ(chunked->status, 201) << chunked->body;
  EXPECT_NE(chunked->body.find("\"weight_kg\":66.5"), std::string::npos) << chunked->body;

  // A request that cannot be parsed ends the connection after its answer,
  // and the ones before it are answered normally.
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/today") + "GET /api/today HTTP/1.1\r\nBad Header\r\n\r\n"));
  auto good = c.Read();
  ASSERT_TRUE(good) << c.LastError();
  EXPECT_EQ(good->status, 200);
  auto bad = c.Read();
  ASSERT_TRUE(bad) << c.LastError();
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(c.WaitForClose());

  // HTTP/1.0 is answered in kind and closed; without Host, HTTP/1.1 is refused.
  RawClient old(server_->port());
  ASSERT_TRUE(old.Connect() && old.Send("GET /api/settings HTTP/1.0\r\n\r\n"));
  auto r10 = old.Read();
  ASSERT_TRUE(r10) << old.LastError();
  EXPECT_EQ(r10->version, "HTTP/1.0");
  EXPECT_EQ(r10->status, 200);
  EXPECT_NE(r10->body.find("\"has_api_key\":true"), std::string::npos) << r10->body;
  EXPECT_TRUE(old.WaitForClose());
  RawClient hostless(server_->port());
  ASSERT_TRUE(hostless.Connect() && hostless.Send("GET /api/settings HTTP/1.1\r\n\r\n"));
  auto r11 = hostless.Read();
  ASSERT_TRUE(r11) << hostless.LastError();
  EXPECT_EQ(r11->status, 400);

  // Traversal in any spelling is cleaned into a redirect within the site.
  for (const char* target : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/api/%2E%2E/%2e%2e/etc/passwd"}) {
    RawClient t(server_->port());
    auto r = t.Call("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 307) << target;
    EXPECT_EQ(r->Header("Location"), "/etc/passwd") << target;
  }
}

TEST_F(HostileTest, TwoHundredTricklingClientsStarveNoOne) {
  constexpr int kSlow = 200;
  // Within the 10 s in which a header must be whole.
  const auto trickle = std::min<std::chrono::seconds>(4s * LongTestFactor(), 8s);
  const int baseline = server_->Status().threads;
  const std::string request = RequestText("GET", "/api/today");
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->port(), 10s));
    ASSERT_TRUE(slow.back()->Connect()) << i << ": " << slow.back()->LastError();
  }

  std::atomic<bool> done{false};
  std::size_t sent = 0;
  std::thread trickler([&] {
    const auto end = Clock::now() + trickle;
    while (Clock::now() < end && sent + 1 < request.size()) {
      for (auto& c : slow) c->Send(std::string_view(request).substr(sent, 1));
      ++sent;
      std::this_thread::sleep_until(std::min(end, Clock::now() + 1s));
    }
    done = true;
  });
  std::chrono::milliseconds slowest{0};
  int normal = 0, peakThreads = 0;
  while (!done) {
    slowest = std::max(slowest, normalRequest());
    peakThreads = std::max(peakThreads, server_->Status().threads);
    ++normal;
    std::this_thread::sleep_for(50ms);
  }
  trickler.join();

  // Each slow client finishes its request and is answered.
  int answered = 0;
  for (auto& c : slow) {
    ASSERT_TRUE(c->Send(std::string_view(request).substr(sent)));
  }
  for (auto& c : slow) {
    auto r = c->Read();
    if (r && r->status == 200) ++answered;
  }
  std::cout << "[ figures  ] " << kSlow << " clients trickling for "
            << std::chrono::duration<double>(trickle).count() << " s (" << sent
            << " bytes each): " << normal << " normal requests, slowest " << slowest.count()
            << " ms; threads " << baseline << " at start, peak " << peakThreads
            << "; VmRSS " << server_->Status().rssKb << " kB\n";
  EXPECT_EQ(answered, kSlow);
  EXPECT_LT(slowest, 1s);
  // Waiting connections hold no thread of their own.
  EXPECT_LE(peakThreads, baseline + 4);
  EXPECT_TRUE(server_->Alive());
  EXPECT_EQ(server_->Stderr().find(kLeakCheckKey), std::string::npos);
}

}  // namespace
}  // namespace tallowen::testing
