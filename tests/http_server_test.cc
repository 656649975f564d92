// The real server on loopback, spoken to in raw HTTP over plain sockets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace tallowen::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::AcceptedAt;
using testing::RawClient;
using testing::RawReply;
using testing::WaitFor;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One reply read off the client; failing to read one fails the test and
// gives an empty reply (status 0), which the checks on it then fail too.
RawReply readReply(RawClient& client, bool headOnly = false) {
  std::optional<RawReply> reply = client.Read(headOnly);
  if (!reply) ADD_FAILURE() << "no reply: " << client.LastError();
  return reply.value_or(RawReply{});
}

// Handlers that let a test see when they start and whether they were cancelled.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  bool cancelSeen = false;
  Clock::time_point cancelledAt;

  void MarkStarted() {
    std::lock_guard<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [this] { return started; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
};

// The echo route takes bodies beyond the default limit.
constexpr std::size_t kEchoLimit = 4 << 20;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /hello", [](const Request&, Response& res) {
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "hello world";
    });
    router_.Handle(
        "POST /echo",
        [](const Request& req, Response& res) {
          res.SetHeader("X-Body-Size", std::to_string(req.body.size()));
          res.body = req.body;
        },
        Blocking::kNo, kEchoLimit);
    router_.Handle(
        "GET /target/{n}",
        [](const Request& req, Response& res) {
          if (req.PathValue("n") == "slow") std::this_thread::sleep_for(200ms);
          res.body = req.target;
        },
        Blocking::kMay);
    router_.Handle(
        "GET /wait", [this](const Request& req, Response& res) { res.body = WaitHere(req); },
        Blocking::kMay);
    // A short handler that tells where it ran; "wait" would have to wait:
    // told it may not, it throws WouldWait (after starting a reply that
    // must not be sent), and allowed, it waits as /wait does.
    router_.Handle("GET /short/{n}", [this](const Request& req, Response& res) {
      if (req.PathValue("n") == "wait") {
        if (req.mayWait) {
          res.body = WaitHere(req);
          return;
        }
        res.SetHeader("X-Dropped", "yes");
        throw WouldWait{};
      }
      res.body = req.mayWait ? "on a handler thread" : "on the I/O thread";
    });
    server_ = std::make_unique<Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    probe_.Release();
    server_.reset();
  }

  // Runs until released or cancelled (at most 5 s); says which came.
  std::string WaitHere(const Request& req) {
    probe_.MarkStarted();
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(probe_.mu);
    while (!probe_.release && !base::IsCancelled(req.cancelled) && msSince(start) < 5000) {
      probe_.cv.wait_for(lock, 1ms);
    }
    if (base::IsCancelled(req.cancelled)) {
      probe_.cancelledAt = Clock::now();
      probe_.cancelSeen = true;
      probe_.cv.notify_all();
    }
    return base::IsCancelled(req.cancelled) ? "cancelled" : "released";
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  Probe probe_;
};

// HEAD, 405, 307 and a plain GET on one kept-alive connection: each reply is
// framed exactly, or the next one would not parse.
TEST_F(HttpServerTest, RoutingRepliesOnOneKeptAliveConnection) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());

  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawReply head = readReply(c, /*headOnly=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "11");
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");

  ASSERT_TRUE(c.Send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  RawReply notAllowed = readReply(c);
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(notAllowed.body, "Method Not Allowed\n");

  ASSERT_TRUE(c.Send("FOO /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(c).status, 405);

  ASSERT_TRUE(c.Send("GET //hello/./?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawReply moved = readReply(c);
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.Header("Location"), "/hello/?x=1");

  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawReply get = readReply(c);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello world");
  EXPECT_FALSE(get.Header("Date").empty());
}

// Two requests in one write, the first one slower: answered in order. A
// third that arrives while a handler runs (the probe read takes its first
// byte) is answered too.
TEST_F(HttpServerTest, PipelinedRequestsAnsweredInOrder) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send(
      "GET /target/slow HTTP/1.1\r\nHost: x\r\n\r\nGET /target/fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(c).body, "/target/slow");
  EXPECT_EQ(readReply(c).body, "/target/fast");

  ASSERT_TRUE(c.Send("GET /target/slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("GET /target/third HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(c).body, "/target/slow");
  EXPECT_EQ(readReply(c).body, "/target/third");

  // A short handler (run at once) behind one that may block, and before.
  ASSERT_TRUE(
      c.Send("GET /target/slow HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /target/last HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(c).body, "/target/slow");
  EXPECT_EQ(readReply(c).body, "hello world");
  EXPECT_EQ(readReply(c).body, "/target/last");
}

// A short handler that would have to wait runs again on a handler thread:
// its client gets that run's reply alone, in its place among pipelined
// ones, and every I/O thread serves other clients meanwhile.
TEST_F(HttpServerTest, ShortHandlerThatWouldWaitRunsAgainOnAThread) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(
      c.Send("GET /short/now HTTP/1.1\r\nHost: x\r\n\r\nGET /short/wait HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /short/now HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(c).body, "on the I/O thread");
  ASSERT_TRUE(probe_.WaitStarted());
  // More connections than I/O threads, which take them in turn.
  for (int i = 0; i < 16; ++i) {
    const auto start = Clock::now();
    RawClient other(port_);
    ASSERT_TRUE(other.Connect());
    ASSERT_TRUE(other.Send("GET /short/now HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(readReply(other).body, "on the I/O thread");
    EXPECT_LT(msSince(start), 1000);
  }
  probe_.Release();
  RawReply waited = readReply(c);
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.body, "released");
  EXPECT_EQ(waited.Header("X-Dropped"), "");
  EXPECT_EQ(readReply(c).body, "hello world");
  EXPECT_EQ(readReply(c).body, "on the I/O thread");
}

TEST_F(HttpServerTest, ClientThatLeavesCancelsItsRequest) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe_.WaitStarted());
  const auto left = Clock::now();
  c.Close();
  std::unique_lock<std::mutex> lock(probe_.mu);
  ASSERT_TRUE(probe_.cv.wait_for(lock, 3s, [this] { return probe_.cancelSeen; }));
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(probe_.cancelledAt - left).count(),
      1000);
}

// A client that only half-closes is still answered, and its request is
// cancelled all the same.
TEST_F(HttpServerTest, HalfClosedClientGetsItsReply) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe_.WaitStarted());
  c.ShutdownWrite();
  RawReply r = readReply(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "cancelled");
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(HttpServerTest, SlowHandlerDelaysNoOtherRequest) {
  RawClient slow(port_);
  ASSERT_TRUE(slow.Connect());
  ASSERT_TRUE(slow.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe_.WaitStarted());
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    RawClient c(port_);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(readReply(c).status, 200);
    EXPECT_LT(msSince(start), 500);
  }
  probe_.Release();
  EXPECT_EQ(readReply(slow).body, "released");
}

// Hundreds of connections that send nothing, or a byte now and then, leave
// a normal client's request as quick as ever.
TEST_F(HttpServerTest, IdleAndTricklingClientsDelayNoOne) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->Connect());
  }
  // Beyond the connection limit the oldest idle ones are closed: the
  // newest twenty trickle.
  for (int i = 280; i < 300; ++i) ASSERT_TRUE(idle[i]->Send("GET /hel"));
  for (int round = 0; round < 3; ++round) {
    for (int i = 280; i < 300; ++i) ASSERT_TRUE(idle[i]->Send("l"));
    const auto start = Clock::now();
    RawClient c(port_);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(readReply(c).body, "hello world");
    EXPECT_LT(msSince(start), 500);
  }
}

TEST_F(HttpServerTest, BodiesReachTheHandlerWhole) {
  const std::string big(3 << 20, 'b');
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
       "hello world"},
      {"large with length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(c.request));
    RawReply r = readReply(client);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Body-Size"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.body == c.body);
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(c.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abcde"));
  RawReply r = readReply(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcde");
}

// HTTP/1.0 needs no Host and closes after its reply unless asked to keep
// the connection; HTTP/1.1 without Host and unparsable requests get 400.
TEST_F(HttpServerTest, VersionsHostAndParseErrors) {
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    RawReply r = readReply(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello world");
    EXPECT_TRUE(c.AtEOF());
  }
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(readReply(c).Header("Connection"), "keep-alive");
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(readReply(c).status, 200);
  }
  for (const char* bad : {"GET /hello HTTP/1.1\r\n\r\n", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n",
                          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RawClient c(port_);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Send(bad));
    RawReply r = readReply(c);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
}

// Framing that Beast lets through or refuses alike is answered by what it
// is: a transfer coding other than "chunked" alone is not implemented, a
// length given twice or two Hosts are bad requests, another HTTP version is
// not supported; the connection closes after each.
TEST_F(HttpServerTest, FramingFaults) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n", 501},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 501},
      {"chunked on two lines",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"gzip line, chunked line",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two Host lines", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/1.2", "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/0.9", "GET /hello HTTP/0.9\r\n\r\n", 505},
      {"not HTTP", "GET /hello HTTX/1.1\r\nHost: x\r\n\r\n", 400},
      {"version and more", "GET /hello HTTP/1.1 x\r\nHost: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(c.request));
    RawReply r = readReply(client);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.AtEOF());
  }
  RawClient upper(port_);
  ASSERT_TRUE(upper.Connect());
  ASSERT_TRUE(upper.Send(post + "Transfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  EXPECT_EQ(readReply(upper).body, "ok");
}

// A graceful stop: the listener closes, an idle kept-alive connection
// closes, the request in flight finishes and gets its reply with
// "Connection: close", and Run returns success.
TEST_F(HttpServerTest, ShutdownLetsTheRequestInFlightFinish) {
  Server server(router_);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  Status ran = Error("not run");
  std::thread runner([&] { ran = server.Run(); });

  RawClient idle(port);
  EXPECT_TRUE(idle.Connect());
  EXPECT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(idle).status, 200);
  RawClient busy(port);
  EXPECT_TRUE(busy.Connect());
  EXPECT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe_.WaitStarted());

  std::thread stopper([&] { server.Shutdown(5s); });
  EXPECT_TRUE(idle.AtEOF());
  bool refused = false;
  for (const auto start = Clock::now(); !refused && msSince(start) < 5000;) {
    refused = !RawClient(port).Connect();
  }
  EXPECT_TRUE(refused);
  probe_.Release();
  RawReply r = readReply(busy);
  EXPECT_EQ(r.body, "released");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.AtEOF());
  busy.Close();  // the server waits for the client's end of the connection
  const auto closed = Clock::now();
  stopper.join();
  EXPECT_LT(msSince(closed), 1000);
  runner.join();
  EXPECT_TRUE(ran.ok());
}

// A request that outlasts the grace is cancelled and the stop goes on.
TEST_F(HttpServerTest, ShutdownCancelsWhatOutlastsTheGrace) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe_.WaitStarted());
  const auto start = Clock::now();
  server_->Shutdown(100ms);
  EXPECT_LT(msSince(start), 2000);
  std::lock_guard<std::mutex> lock(probe_.mu);
  EXPECT_TRUE(probe_.cancelSeen);
}

// What the stream of /flood did: how much its client took, and whether and
// when a Write said that the connection is gone.
struct Flood {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t taken = 0;
  bool refused = false;
  bool ended = false;
  Clock::time_point endedAt;
};

// A server with its limits cut short, and routes that stream.
class HttpLimitsTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kFloodBytes = 64 << 20;

  void SetUp() override {
    router_.Handle("GET /hello", [](const Request&, Response& res) { res.body = "hello"; });
    router_.Handle("POST /echo", [](const Request& req, Response& res) { res.body = req.body; });
    // A shared body written from memory, and one large enough to go from
    // its file and to fill the socket's buffers many times over.
    router_.Handle("GET /shared/{size}", [this](const Request& req, Response& res) {
      res.SetHeader("Content-Type", "text/plain");
      res.sharedBody = req.PathValue("size") == "small" ? small_ : large_;
    });
    router_.Handle(
        "GET /stream/{how}",
        [](const Request& req, Response& res) {
          const std::string how = req.PathValue("how");
          if (how == "sized") res.SetHeader("Content-Length", "10");
          res.stream = [how](BodyWriter& out) -> Status {
            if (how == "fail") return Error("no rows today");
            if (!out.Write("hello") || !out.Write("") || !out.Write("world")) {
              return Error("gone");
            }
            return Status::Ok();
          };
        },
        Blocking::kMay);
    // kFloodBytes in pieces of 64 KiB, until a Write fails.
    router_.Handle(
        "GET /flood",
        [this](const Request&, Response& res) {
          res.stream = [this](BodyWriter& out) -> Status {
            const std::string piece(64 << 10, 'f');
            std::size_t taken = 0;
            bool refused = false;
            while (taken < kFloodBytes && !refused) {
              refused = !out.Write(piece);
              if (!refused) taken += piece.size();
            }
            std::lock_guard<std::mutex> lock(flood_.mu);
            flood_.taken = taken;
            flood_.refused = refused;
            flood_.ended = true;
            flood_.endedAt = Clock::now();
            flood_.cv.notify_all();
            return refused ? Error("gone") : Status::Ok();
          };
        },
        Blocking::kMay);
    // Fails once cancelled, as a request cut off by a stop does.
    router_.Handle(
        "GET /until-cancelled",
        [](const Request& req, Response& res) {
          while (!base::IsCancelled(req.cancelled)) std::this_thread::sleep_for(5ms);
          PlainError(res, 500, "cancelled\n");
        },
        Blocking::kMay);
    Limits limits;
    limits.headerBytes = 1024;
    limits.headerTime = 300ms;
    limits.idleTime = 300ms;
    limits.stallTime = 300ms;
    limits.drainTime = 300ms;
    server_ = std::make_unique<Server>(router_, limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    server_->Start();
    port_ = server_->Port();
  }

  // 32 MB of bytes that differ from one position to the next, so that a
  // piece sent twice or left out shows; made once for all tests.
  static std::shared_ptr<const SharedBody> largeBody() {
    static const std::shared_ptr<const SharedBody> body = [] {
      std::string text(32 << 20, '\0');
      for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
      }
      return std::make_shared<const SharedBody>(std::move(text));
    }();
    return body;
  }

  const std::shared_ptr<const SharedBody> small_ = std::make_shared<const SharedBody>("shared");
  const std::shared_ptr<const SharedBody> large_ = largeBody();
  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  Flood flood_;
};

// A shared body goes out whole, from memory or from its file, framed so
// that the next reply on the connection parses; to HEAD, its headers alone.
TEST_F(HttpLimitsTest, SharedBodiesGoOutWhole) {
  ASSERT_GE(large_->file(), 0);  // this system keeps the large body in a file
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  struct Case {
    const char* path;
    const SharedBody& body;
  };
  for (const Case& one : {Case{"/shared/small", *small_}, Case{"/shared/large", *large_}}) {
    SCOPED_TRACE(one.path);
    const std::string length = std::to_string(one.body.bytes().size());
    ASSERT_TRUE(c.Send(std::string("HEAD ") + one.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawReply head = readReply(c, /*headOnly=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), length);
    // Two GETs in one write, then a plain reply.
    const std::string get = std::string("GET ") + one.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(get + get + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      const RawReply r = readReply(c);
      EXPECT_EQ(r.Header("Content-Length"), length);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain");
      EXPECT_TRUE(r.body == one.body.bytes()) << r.body.size() << " bytes";
    }
    EXPECT_EQ(readReply(c).body, "hello");
  }
}

// A client that stops taking a body sent from its file ends its connection
// after the stall time; one that leaves in the middle of it ends only its
// own: the server goes on serving.
TEST_F(HttpLimitsTest, SharedBodyToAClientThatStopsOrLeaves) {
  RawClient stalled(port_);
  stalled.SetReceiveBuffer(64 << 10);
  ASSERT_TRUE(stalled.Connect());
  ASSERT_TRUE(stalled.Send("GET /shared/large HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalled.WaitForBytes()) << stalled.LastError();
  for (int i = 0; i < 4; ++i) {
    RawClient leaving(port_);
    ASSERT_TRUE(leaving.Connect());
    ASSERT_TRUE(leaving.Send("GET /shared/large HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(leaving.ReadBytes(1000).size(), 1000u);
    leaving.Reset();  // the server's next send fails
  }

  // The server ends the stalled connection once the stall time is up (and
  // the reset ones at their next send); only then is the rest read.
  EXPECT_TRUE(WaitFor(10s, [&] { return AcceptedAt(port_).connections == 0; }));
  EXPECT_LT(stalled.ReadBytes(large_->bytes().size() + 4096).size(), large_->bytes().size());
  // Cut by the server, not given up on by the client.
  EXPECT_EQ(stalled.LastError().find("timed out"), std::string::npos) << stalled.LastError();

  RawClient after(port_);
  ASSERT_TRUE(after.Connect());
  ASSERT_TRUE(after.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readReply(after).body, "hello");
}

// Each stalled phase ends its connection after its limit (and not at once);
// a header over its size is refused 431.
TEST_F(HttpLimitsTest, StalledPhasesEndTheirConnections) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"idle before any request", ""},
      {"idle after a reply", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header that stops", "GET /hello HTTP/1.1\r\nHo"},
      {"body that stops", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connect());
    const auto start = Clock::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent));
    }
    if (c.sent.find("/hello HTTP/1.1\r\nHost") != std::string::npos) {
      EXPECT_EQ(readReply(client).body, "hello");
    }
    EXPECT_TRUE(client.AtEOF());
    EXPECT_GE(msSince(start), 250);
    EXPECT_LT(msSince(start), 3000);
  }
  RawClient big(port_);
  ASSERT_TRUE(big.Connect());
  ASSERT_TRUE(
      big.Send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(readReply(big).status, 431);
}

// A streamed reply whose client never reads backs up until nothing moves;
// after the stall limit its connection ends, and the stream's Write says so,
// so that the handler stops long before the end of its body.
TEST_F(HttpLimitsTest, UnreadStreamIsCutAfterTheStallLimit) {
  RawClient client(port_);
  client.SetReceiveBuffer(64 << 10);
  ASSERT_TRUE(client.Connect());
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.WaitForBytes()) << client.LastError();
  {
    std::unique_lock<std::mutex> lock(flood_.mu);
    ASSERT_TRUE(flood_.cv.wait_for(lock, 5s, [this] { return flood_.ended; }));
    EXPECT_TRUE(flood_.refused);
    EXPECT_LT(flood_.taken, kFloodBytes);
    const auto cut = std::chrono::duration_cast<std::chrono::milliseconds>(flood_.endedAt - start);
    EXPECT_GE(cut.count(), 250);
    EXPECT_LT(cut.count(), 3000);
  }
  EXPECT_TRUE(client.WaitForClose());
}

// A streamed body goes out chunked (empty pieces skipped), as sized by the
// handler, or to HTTP/1.0 until the connection ends; one that fails before
// its first piece is an error reply.
TEST_F(HttpLimitsTest, StreamedReplies) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the reply after its header
    bool closes;
  };
  const Case cases[] = {
      {"chunked", "GET /stream/chunked HTTP/1.1\r\nHost: x\r\n\r\n",
       "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", false},
      {"sized", "GET /stream/sized HTTP/1.1\r\nHost: x\r\n\r\n", "helloworld", false},
      {"HTTP/1.0", "GET /stream/plain HTTP/1.0\r\n\r\n", "helloworld", true},
      {"failed at once", "GET /stream/fail HTTP/1.1\r\nHost: x\r\n\r\n", "no rows today\n",
       false},
      {"HEAD", "HEAD /stream/chunked HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(c.request));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string byte = client.ReadBytes(1);
      if (byte.empty()) break;
      head += byte;
    }
    EXPECT_EQ(client.ReadBytes(c.want.size()), c.want) << head;
    if (c.closes) {
      EXPECT_TRUE(client.AtEOF());
    } else {
      ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(readReply(client).body, "hello") << head;
    }
  }
}

// Past the grace, a request that fails for being cancelled is answered 503
// in the router's form (plain text outside /api/) before its connection
// closes.
TEST_F(HttpLimitsTest, StopAnswersWhatOutlastsTheGrace) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send("GET /until-cancelled HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  std::thread stopper([&] { server_->Shutdown(200ms); });
  RawReply r = readReply(c);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "server is stopping\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  c.Close();
  stopper.join();
}

TEST(HttpListenTest, AddressesAndFailures) {
  Router router;
  router.Handle("GET /", [](const Request&, Response& res) { res.body = "ok"; });

  auto get = [](int port, const char* address) {
    RawClient c(port, 10s, address);
    if (!c.Connect()) return "no connection: " + c.LastError();
    EXPECT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    return readReply(c).body;
  };
  {
    Server all(router);  // an empty host takes IPv6 and IPv4
    ASSERT_TRUE(all.Listen(":0").ok());
    all.Start();
    EXPECT_EQ(get(all.Port(), "127.0.0.1"), "ok");
    EXPECT_EQ(get(all.Port(), "::1"), "ok");
  }
  for (const char* addr : {"localhost:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    Server s(router);
    ASSERT_TRUE(s.Listen(addr).ok());
    s.Start();
    EXPECT_EQ(get(s.Port(), addr[0] == '[' ? "::1" : "127.0.0.1"), "ok");
  }

  Server first(router);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  Server second(router);
  Status s = second.Listen(taken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "listen tcp " + taken + ": bind: Address already in use");
  EXPECT_EQ(ListenAndServe(taken, router).message(), s.message());

  Status noPort = Server(router).Listen("8080");
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.message(), "listen tcp 8080: address 8080: missing port in address");
}

}  // namespace
}  // namespace tallowen::http
