#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tallowen::http {

// A network address split into its parts; an IPv6 host without brackets.
struct HostPort {
  std::string host;  // may be empty: every interface, for a listen address
  std::string port;  // digits as written; empty when the text had none
  bool bracketed = false;
};

// Splits "host:port" or "[v6 host]:port"; the host may be empty, the port
// is whatever follows the colon. Without portRequired a text with no port
// ("localhost", "[::1]") is accepted too, as in a Host header. Fails, with
// the address in the message, on a missing ']' or port, or on a second
// colon outside brackets.
Result<HostPort> SplitHostPort(std::string_view addr, bool portRequired = true);

// Whether a listen host stands for every interface: empty, "0.0.0.0" or "::".
bool IsEveryInterface(std::string_view host);

// Whether an IP address text is a loopback address: 127.0.0.0/8, ::1, or
// an IPv4-mapped loopback address (::ffff:127.0.0.1). False for anything
// that is no address literal, the empty text included.
bool IsLoopbackAddress(std::string_view address);

// The IPv4 addresses of this machine's interfaces that are up, without the
// loopback ones, in the order the system lists them; none when the system
// cannot tell.
std::vector<std::string> LocalIPv4Addresses();

// The names a request's Host header may give, so that a page of another
// site whose name was pointed at this machine (DNS rebinding) is refused:
// "localhost" and names ending in ".localhost", IPv4 literals, bracketed
// IPv6 literals, and the extra names given; letter case is ignored and any
// port is accepted.
class HostAllowList {
 public:
  explicit HostAllowList(std::vector<std::string> extraNames = {});

  // Whether the value of a Host header names an allowed host.
  bool Allows(std::string_view hostHeader) const;

 private:
  std::vector<std::string> extra_;
};

}  // namespace tallowen::http
