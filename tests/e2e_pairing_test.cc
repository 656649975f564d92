// The real program on every interface, reached through this machine's own
// network address as a phone on the network would reach it: the refusals,
// pairing, the start-up links and their QR codes; and the page's caching
// and compression on the wire.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <zlib.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_messages_api.h"
#include "support/qr_reader.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

// Drives the program over real sockets from two sides: through the machine's own network address,
// where a cookie is demanded, and through loopback, which is served without one. The first fixture
// writes a settings file that opens every interface, starts the program and reads the pairing code
// from its data folder. Its tests follow that code from the log and the QR image to the cookie,
// the reset and the limit on wrong guesses. The second fixture stays on loopback and compares the
// plain, gzip, HEAD and 304 forms of the page by their headers and bytes.
constexpr char kNotPaired[] =
    "this device is not paired: open the pairing link shown on the computer that runs Tallowen";

// One IPv4 address of this machine that is not a loopback one, or "".
std::string ownNetworkAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  // The first match ends the walk, so a machine with several network addresses is tested through
  // only one of them.
  for (const ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, and the family must be checked before
    // the cast to sockaddr_in below.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text,
              sizeof text);
    found = text;
  }
  // The list belongs to the caller of getifaddrs; the address was copied into a string, so it
  // outlives this call.
  freeifaddrs(list);
  return found;
}

std::optional<RawReply> Send(int port, const std::string& address, const std::string& method,
                             const std::string& target, const std::string& body = "",
                             const std::vector<std::string>& headers = {}) {
  RawClient c(port, std::chrono::seconds(10), address);
  return c.Call(method, target, body, headers);
}

class PairingNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = ownNetworkAddress();
    // GTEST_SKIP returns from SetUp, so no program is started and the test bodies don't run;
    // server_ stays null.
    if (address_.empty()) {
      GTEST_SKIP() << "this machine has no IPv4 address besides loopback: the tests of "
                      "devices on the network cannot run here";
    }
    port_ = FreePort();
    // An empty host before the colon means every interface, for example ":5000" for port 5000. The
    // file must be in place before the program starts, and keepConfig is passed so that these
    // settings are the ones used.
    WriteFile(data_.File("config.toml"), "listen_addr = \":" + std::to_string(port_) + "\"\n");
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              port_, /*keepConfig=*/true);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }

  std::optional<RawReply> FromNetwork(const std::string& method, const std::string& target,
                                      const std::string& body = "",
                                      const std::vector<std::string>& headers = {}) {
    return Send(port_, address_, method, target, body, headers);
  }

  // Reads the key file anew on each call, so that a test which resets pairing gets the code in
  // force afterwards and not one remembered from before.
  std::string Code() const {
    std::string text = ReadFile(data_.File("pairing.key"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Members are destroyed in reverse order: server_ goes first, while the data folder and the fake
  // API it was given still exist.
  FakeMessagesAPI fake_;
  TempDir data_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(PairingNetworkTest, TheLogNamesThePairingLinkAndShowsItsQrCode) {
  const std::string link =
      "http://" + address_ + ":" + std::to_string(port_) + "/pair?code=" + Code();
  // Checks the form of the code first, so that a missing or empty key file fails here and not as a
  // puzzling mismatch in the log.
  ASSERT_TRUE(std::regex_search(link, std::regex("code=[0-9a-f]{64}$"))) << link;
  const std::string err = server_->Stderr();
  const std::string line = " Pair a phone: " + link + "\n";
  const std::size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // The code follows its line, up to the next log line or the end.
  const std::size_t from = at + line.size();
  std::size_t to = from;
  // Moves on line by line until a line begins with a digit, as every log line does with its date.
  // If none follows, the code runs to the end of the log. The cast matters because isdigit is
  // undefined for negative values, which bytes above 127 can be as plain char.
  while (to < err.size() && !std::isdigit(static_cast<unsigned char>(err[to]))) {
    to = err.find('\n', to);
    to = to == std::string::npos ? err.size() : to + 1;
  }
  std::string why;
  const std::optional<std::string> read =
      DecodeQr(ModulesFromText(err.substr(from, to - from)), &why);
  ASSERT_TRUE(read) << why << "\n" << err;
  EXPECT_EQ(*read, link);
}

TEST_F(PairingNetworkTest, EveryEndpointIsRefusedWithoutTheCookie) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // The table mixes reads, writes, pages and a path under /api/ that does not exist. That one must
  // answer 401 too, so an unpaired device can't learn from the status which paths exist.
  const Case cases[] = {
      {"GET", "/api/today", ""},
      {"GET", "/api/day/2024-01-01", ""},
      {"POST", "/api/entry", R"({"description":"apple","kcal":50})"},
      {"DELETE", "/api/entry/1", ""},
      {"PATCH", "/api/entry/1", R"({"kcal":1})"},
      {"POST", "/api/weighin", R"({"weight_kg":80})"},
      {"DELETE", "/api/weighin/1", ""},
      {"GET", "/api/autocomplete?q=ap", ""},
      {"GET", "/api/history", ""},
      {"GET", "/api/weight-history", ""},
      {"GET", "/api/settings", ""},
      {"POST", "/api/settings", R"({"age":31})"},
      {"GET", "/api/trends", ""},
      {"GET", "/api/export", ""},
      {"GET", "/api/backup", ""},
      {"GET", "/api/pairing", ""},
      {"POST", "/api/pairing/reset", ""},
      {"GET", "/api/unknown", ""},
      {"GET", "/", ""},
      {"HEAD", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/favicon.ico", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const std::optional<RawReply> reply = FromNetwork(c.method, c.target, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    // API paths carry the refusal as an API error, other paths as an HTML page. A HEAD reply has
    // no body to search, so only its status is checked.
    if (std::string_view(c.target).starts_with("/api/")) {
      EXPECT_EQ(APIError(*reply), kNotPaired) << reply->body;
    } else if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(reply->body.find(kNotPaired), std::string::npos) << reply->body;
      EXPECT_EQ(reply->body.find("<script"), std::string::npos);
    }
  }
  // Nothing was changed, and the computer itself is served as before.
  const std::optional<RawReply> today = Send(port_, "127.0.0.1", "GET", "/api/today");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200);
  EXPECT_NE(today->body.find("\"entries\":[]"), std::string::npos) << today->body;
}

TEST_F(PairingNetworkTest, APhonePairsAndIsForgottenOnReset) {
  // A wrong code with the right length and alphabet, so that it is its value that gets refused and
  // not its form.
  std::optional<RawReply> reply = FromNetwork("GET", "/pair?code=" + std::string(64, 'a'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_FALSE(reply->HasHeader("Set-Cookie"));

  reply = FromNetwork("GET", "/pair?code=" + Code());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
  EXPECT_EQ(reply->Header("Location"), "/");
  const std::string set = reply->Header("Set-Cookie");
  std::smatch m;
  // The whole header must match, so an added or missing attribute fails. Max-Age is 365 days of
  // 86400 seconds. The group captures only name and value, the part a browser sends back.
  ASSERT_TRUE(std::regex_match(
      set, m,
      std::regex("(tallowen_pair=[0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; "
                 "Max-Age=31536000")))
      << set;
  const std::string cookie = "Cookie: " + m[1].str();

  // Paired, the phone is served like the computer, the cross-origin rule included.
  reply = FromNetwork("GET", "/", "", {cookie});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The origin names loopback while the request goes to the network address, and is still
  // accepted.
  reply = FromNetwork("POST", "/api/settings", R"({"age":31})",
                      {cookie, "Origin: http://127.0.0.1"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // The same valid cookie with a foreign origin: pairing alone does not let another site's page
  // change settings.
  reply = FromNetwork("POST", "/api/settings", R"({"age":32})",
                      {cookie, "Origin: http://attacker.example"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  // Forgetting devices is for the computer alone.
  reply = FromNetwork("POST", "/api/pairing/reset", "", {cookie});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);

  reply = Send(port_, "127.0.0.1", "POST", "/api/pairing/reset");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"status\":\"reset\"}\n");
  // The cookie is unchanged and far from its Max-Age, so the 401 shows that the reset is enforced
  // by the program and not by the browser.
  reply = FromNetwork("GET", "/api/today", "", {cookie});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  reply = FromNetwork("GET", "/pair?code=" + Code());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
}

TEST_F(PairingNetworkTest, TenWrongCodesFromTheNetworkAreAnswered429) {
  // Codes "0" to "9" each get 403. Every try uses a new connection, so the count must be kept
  // across connections.
  for (int i = 0; i < 10; ++i) {
    const std::optional<RawReply> reply =
        FromNetwork("GET", "/pair?code=" + std::to_string(i));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
  }
  // Even the right code is turned away now: the limit comes before the comparison, otherwise
  // guessing could simply go on.
  std::optional<RawReply> reply = FromNetwork("GET", "/pair?code=" + Code());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 429);
  // The computer itself tries from another address.
  reply = Send(port_, "127.0.0.1", "GET", "/pair?code=" + Code());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
}

std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept only the gzip format, so a bare
  // zlib stream would fail.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH expects everything in one call. A page over 1 MiB (1 << 20 bytes) would not reach
  // Z_STREAM_END and would come back as "", like truncated or damaged data.
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

class PageCachingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }
  std::optional<RawReply> Get(const std::string& method, const std::vector<std::string>& headers) {
    RawClient c(server_->port());
    if (!c.Connect() || !c.Send(RequestText(method, "/", "", headers))) return std::nullopt;
    // A HEAD reply announces a Content-Length with no body behind it; the reader must be told, or
    // it would wait for bytes that never come.
    return c.Read(method == "HEAD");
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(PageCachingTest, ThePageIsRevalidatedAndSentCompressed) {
  const std::optional<RawReply> plain = Get("GET", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->HasHeader("Content-Encoding"));
  EXPECT_EQ(plain->Header("Cache-Control"), "no-cache");
  // Vary is needed on the plain reply as well, or a shared cache could hand it out without regard
  // to the encodings a client accepts.
  EXPECT_EQ(plain->Header("Vary"), "Accept-Encoding");
  const std::string tag = plain->Header("ETag");
  EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{32}\""))) << tag;

  const std::optional<RawReply> packed = Get("GET", {"Accept-Encoding: gzip, deflate, br"});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200);
  EXPECT_EQ(packed->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed->Header("Vary"), "Accept-Encoding");
  EXPECT_LT(packed->body.size(), plain->body.size() / 2);
  EXPECT_EQ(gunzip(packed->body), plain->body);
  const std::string packedTag = packed->Header("ETag");
  // A strong tag stands for exact bytes, so the two encodings need different ones.
  EXPECT_NE(packedTag, tag);
  // A weight of q=0 rules gzip out, although its name appears in the header.
  EXPECT_FALSE(Get("GET", {"Accept-Encoding: gzip;q=0, br"})->HasHeader("Content-Encoding"));

  // HEAD: the headers of GET without the body.
  const std::optional<RawReply> head = Get("HEAD", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("ETag"), packedTag);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(packed->body.size()));

  // Either tag, alone or in a list, revalidates the page: 304, no body.
  for (const std::string& inm : {tag, packedTag, "\"x\", W/" + tag, std::string("*")}) {
    SCOPED_TRACE(inm);
    RawClient c(server_->port());
    ASSERT_TRUE(c.Connect());
    // Both requests go out in one send, so the second reply is read from the same stream directly
    // after the 304.
    ASSERT_TRUE(c.Send(RequestText("GET", "/", "", {"If-None-Match: " + inm}) +
                       RequestText("GET", "/api/today")));
    const std::optional<RawReply> same = c.Read();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    // The request accepts no gzip, so the reply carries the plain tag even when the compressed one
    // was offered.
    EXPECT_EQ(same->Header("ETag"), tag);
    EXPECT_FALSE(same->HasHeader("Content-Length"));
    EXPECT_EQ(same->body, "");
    // The next reply on the connection starts right after the 304's head.
    const std::optional<RawReply> next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  EXPECT_EQ(Get("GET", {"If-None-Match: \"other\""})->status, 200);
}

}  // namespace
}  // namespace tallowen::testing
