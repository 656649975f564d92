// Pairing through the router: who is let in, the pairing link and its
// tries, the key file, a new secret, and the QR codes of the links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/pairing.h"
#include "api/qr.h"
#include "support/api_fixture.h"
#include "support/qr_reader.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kNotPairedJSON[] =
    "{\"error\":\"this device is not paired: open the pairing link shown on the computer that "
    "runs Tallowen\"}\n";
constexpr char kPhone[] = "192.0.2.7";

class ApiPairingTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    pairing_ = std::make_unique<api::Pairing>(tmp_.File("pairing.key"), "192.0.2.9:8080",
                                              [this] { return now_; });
    pairing_->RegisterRoutes(router_);
    router_.AllowHosts(http::HostAllowList());
  }

  // A request from `peer`, with the cookie header when one is given.
  http::Response From(const std::string& peer, const std::string& method,
                      const std::string& target, const std::string& cookie = "",
                      const std::string& host = "192.0.2.9:8080") {
    http::Request req;
    req.method = method;
    req.target = target;
    req.peer = peer;
    req.headers.emplace_back("Host", host);
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    http::Response res;
    router_.Serve(req, res);
    return res;
  }

  std::string Code() {
    std::string text = ReadFile(tmp_.File("pairing.key"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Pairs `peer` and returns its cookie header ("tallowen_pair=...").
  std::string Pair(const std::string& peer) {
    EXPECT_TRUE(pairing_->Links().ok());  // makes the secret when there is none yet
    const http::Response res = From(peer, "GET", "/pair?code=" + Code());
    const std::string set = res.Header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<api::Pairing> pairing_;
};

TEST_F(ApiPairingTest, LoopbackPeersAreServedAndOthersRefused) {
  struct Case {
    const char* peer;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.200.3.4", true},   {"::1", true},
      {"::ffff:127.0.0.1", true}, {kPhone, false},   {"::ffff:192.0.2.7", false},
      {"fe80::1", false},   {"128.0.0.1", false},    {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const http::Response api = From(c.peer, "GET", "/api/today");
    const http::Response page = From(c.peer, "GET", "/");
    if (c.served) {
      EXPECT_EQ(api.status, 200);
      EXPECT_EQ(page.status, 200);
      continue;
    }
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(api.Header("Content-Type"), "application/json");
    EXPECT_EQ(api.body, kNotPairedJSON);
    EXPECT_EQ(page.status, 401);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("Content-Security-Policy"), "default-src 'none'");
    EXPECT_NE(page.body.find("<p>this device is not paired: open the pairing link shown on the "
                             "computer that runs Tallowen</p>"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
  }
  // The pairing link itself is open to every device.
  EXPECT_EQ(From(kPhone, "GET", "/pair").status, 403);
}

TEST_F(ApiPairingTest, HostCheckComesFirstAndRefusalsHoldForEveryRouteAndForm) {
  EXPECT_EQ(From(kPhone, "GET", "/api/today", "", "attacker.example").status, 403);
  // Other paths, methods and target forms of an unpaired device: refused,
  // never routed (no 404, 405 or redirect that would tell what is there).
  const char* targets[][2] = {
      {"POST", "/api/entry"},         {"GET", "/api/backup"},     {"GET", "/api/export"},
      {"POST", "/api/settings"},      {"DELETE", "/api/entry/1"}, {"GET", "/api/nothing"},
      {"GET", "/index.html"},         {"GET", "//api/today"},     {"PUT", "/"},
      {"GET", "http://x/api/today"},  {"GET", "/api/%zz"},        {"POST", "/api/pairing/reset"},
      {"GET", "/api/pairing"},
  };
  for (const auto& [method, target] : targets) {
    SCOPED_TRACE(std::string(method) + " " + target);
    EXPECT_EQ(From(kPhone, method, target).status, 401);
  }
}

TEST_F(ApiPairingTest, PairingFlowWithWrongRightAndResetCodes) {
  EXPECT_FALSE(FileExists(tmp_.File("pairing.key")));  // made at first need
  http::Response res = From(kPhone, "GET", "/pair?code=" + std::string(64, '0'));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.Header("Set-Cookie"), "");
  EXPECT_NE(res.body.find("wrong pairing code"), std::string::npos);
  EXPECT_EQ(From(kPhone, "GET", "/pair").status, 403);

  const std::string code = Code();
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{64}"))) << code;
  struct stat st{};
  ASSERT_EQ(::stat(tmp_.File("pairing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  res = From(kPhone, "GET", "/pair?code=" + code);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("Location"), "/");
  const std::regex cookieForm(
      "tallowen_pair=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
  std::smatch m;
  const std::string set = res.Header("Set-Cookie");
  ASSERT_TRUE(std::regex_match(set, m, cookieForm)) << set;
  const std::string token = m[1];
  EXPECT_NE(token, code);  // the cookie is derived, it does not give the code away
  const std::string cookie = "tallowen_pair=" + token;

  // The cookie lets the device in, among other cookies too; a wrong one does not.
  EXPECT_EQ(From(kPhone, "GET", "/api/today", cookie).status, 200);
  EXPECT_EQ(From(kPhone, "GET", "/", "a=1; " + cookie + "; b=2").status, 200);
  EXPECT_EQ(From(kPhone, "GET", "/api/today", "tallowen_pair=" + code).status, 401);
  EXPECT_EQ(From(kPhone, "GET", "/api/today", "x" + cookie).status, 401);
  // A code in capitals pairs too.
  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(From("192.0.2.8", "GET", "/pair?code=" + upper).status, 303);

  // Managing pairing stays with the computer itself, paired devices or not.
  EXPECT_EQ(From(kPhone, "POST", "/api/pairing/reset", cookie).status, 403);
  EXPECT_EQ(From(kPhone, "GET", "/api/pairing", cookie).status, 403);

  res = From("127.0.0.1", "POST", "/api/pairing/reset");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"reset\"}\n");
  EXPECT_NE(Code(), code);
  EXPECT_EQ(From(kPhone, "GET", "/api/today", cookie).status, 401);
  EXPECT_EQ(From(kPhone, "GET", "/pair?code=" + code).status, 403);
  const std::string fresh = Pair(kPhone);
  EXPECT_NE(fresh, cookie);
  EXPECT_EQ(From(kPhone, "GET", "/api/today", fresh).status, 200);
}

TEST_F(ApiPairingTest, TheKeyFileOutlivesTheProcessAndADamagedOneIsReplaced) {
  const std::string cookie = Pair(kPhone);
  // A new start over the same file accepts the same cookie.
  pairing_ = std::make_unique<api::Pairing>(tmp_.File("pairing.key"), "192.0.2.9:8080");
  router_ = http::Router();
  pairing_->RegisterRoutes(router_);
  handler_->RegisterRoutes(router_);
  EXPECT_EQ(From(kPhone, "GET", "/api/today", cookie).status, 200);

  WriteFile(tmp_.File("pairing.key"), "not a key\n");
  pairing_ = std::make_unique<api::Pairing>(tmp_.File("pairing.key"), "192.0.2.9:8080");
  router_ = http::Router();
  pairing_->RegisterRoutes(router_);
  handler_->RegisterRoutes(router_);
  EXPECT_EQ(From(kPhone, "GET", "/api/today", cookie).status, 401);
  EXPECT_TRUE(std::regex_match(Code(), std::regex("[0-9a-f]{64}"))) << Code();
}

TEST_F(ApiPairingTest, TenWrongCodesWithinAMinuteBlockTheAddressForAMinute) {
  const std::string wrong = "/pair?code=" + std::string(64, 'f');
  // Nine wrong codes, then a minute's pause: the count starts again.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(From(kPhone, "GET", wrong).status, 403);
  now_ += 61s;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(From(kPhone, "GET", wrong).status, 403);
  now_ += 30s;
  EXPECT_EQ(From(kPhone, "GET", wrong).status, 403);  // ten within the minute
  const std::string right = "/pair?code=" + Code();
  http::Response res = From(kPhone, "GET", right);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.Header("Retry-After"), "60");
  EXPECT_EQ(res.Header("Set-Cookie"), "");
  // Another address is not held up.
  EXPECT_EQ(From("192.0.2.8", "GET", right).status, 303);
  now_ += 59s;
  EXPECT_EQ(From(kPhone, "GET", right).status, 429);
  now_ += 1s;
  EXPECT_EQ(From(kPhone, "GET", right).status, 303);
}

TEST_F(ApiPairingTest, LinksForEachListenAddress) {
  struct Case {
    const char* listen;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", {}},
      {"localhost:8080", {}},
      {"[::1]:8080", {}},
      {"192.0.2.9:8080", {"192.0.2.9:8080"}},
      {"[2001:db8::5]:81", {"[2001:db8::5]:81"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    api::Pairing pairing(tmp_.File("pairing.key"), c.listen);
    Result<std::vector<std::string>> links = pairing.Links();
    ASSERT_TRUE(links.ok()) << links.error().message;
    // A server on loopback only needs no secret, and makes none.
    if (c.hosts.empty()) {
      EXPECT_FALSE(FileExists(tmp_.File("pairing.key")));
    }
    std::vector<std::string> want;
    for (const std::string& h : c.hosts) want.push_back("http://" + h + "/pair?code=" + Code());
    EXPECT_EQ(*links, want);
  }
}

// The links' QR codes, as the settings overlay and the terminal show them,
// read back to the link by a QR reader.
TEST_F(ApiPairingTest, QrCodesReadBackToTheLink) {
  const http::Response res = From("127.0.0.1", "GET", "/api/pairing");
  ASSERT_EQ(res.status, 200) << res.body;
  const nlohmann::json reply = nlohmann::json::parse(res.body);
  ASSERT_EQ(reply["links"].size(), 1u) << res.body;
  const std::string link = reply["links"][0]["url"];
  EXPECT_EQ(link, "http://192.0.2.9:8080/pair?code=" + Code());
  const std::string svg = reply["links"][0]["qr_svg"];
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << svg;

  std::string why;
  std::optional<std::string> read = DecodeQr(ModulesFromSvg(svg), &why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(*read, link);

  Result<api::QrCode> code = api::EncodeQr(link);
  ASSERT_TRUE(code.ok());
  for (bool colours : {false, true}) {
    SCOPED_TRACE(colours);
    read = DecodeQr(ModulesFromText(api::QrText(*code, colours)), &why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(*read, link);
  }
}

}  // namespace
}  // namespace tallowen::testing
