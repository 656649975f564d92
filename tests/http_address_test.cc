// Listen addresses and Host headers, as texts.
#include <gtest/gtest.h>

#include <string>

#include "http/address.h"

namespace tallowen::http {
namespace {

TEST(HttpAddressTest, SplitHostPort) {
  struct Case {
    const char* addr;
    // When true, an address without a colon and port fails; when false, it parses with an empty
    // port. The port's text may be empty either way, as "[::]:" shows.
    bool portRequired;
    const char* host;  // nullptr: fails
    const char* port;
  };
  const Case cases[] = {
      {":8080", true, "", "8080"},           {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8080", true, "::1", "8080"},   {"[::]:", true, "::", ""},
      {"localhost", false, "localhost", ""}, {"[::1]", false, "::1", ""},
      {"localhost", true, nullptr, ""},      {"[::1]", true, nullptr, ""},
      {"[::1]x", false, nullptr, ""},        {"[::1:80", false, nullptr, ""},
      {"::1:80", true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<HostPort> hp = SplitHostPort(c.addr, c.portRequired);
    // A mismatch must end the test here: the comparison below would otherwise read a null c.host
    // if an address parsed that should fail.
    ASSERT_EQ(hp.ok(), c.host != nullptr);
    if (hp.ok()) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  // The second argument is left out here, and the missing port is still an error, so a port is
  // required by default.
  EXPECT_EQ(SplitHostPort("8080").error().message, "address 8080: missing port in address");
  EXPECT_EQ(SplitHostPort("a:b:c").error().message, "address a:b:c: too many colons in address");
}

TEST(HttpAddressTest, HostAllowList) {
  const HostAllowList hosts({"mybox", "mybox.local", "diary.lan"});
  struct Case {
    const char* host;
    bool allowed;
  };
  // Localhost, its subdomains and IP literals pass without being listed. Names match whatever
  // their case, and a numeric port is ignored. An IPv6 address needs its brackets, and listing
  // "mybox" does not admit "mybox.lan".
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"app.localhost:1", true},
      {"127.0.0.1", true},
      {"10.0.0.5:80", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"MYBOX", true},
      {"mybox.local:8080", true},
      {"diary.lan", true},
      {"attacker.example:8080", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"1.2.3", false},
      {"::1", false},
      {"[::1", false},
      {"[attacker]", false},
      {"localhost:http", false},
      {"", false},
      {":8080", false},
      {"mybox.lan", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hosts.Allows(c.host), c.allowed);
  }
}

}  // namespace
}  // namespace tallowen::http
