/*
 * Splits address text into host and port, and judges from the text alone, without a name lookup,
 * which hosts mean every interface, loopback or an allowed Host header. The allow list parses its
 * header with the same splitter as other addresses, with the port optional, then puts stricter
 * tests on the parts. Listing the machine's own addresses is the one task that asks the system,
 * and it reuses the loopback test on what it gets.
 */
#include "http/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace tallowen::http {

namespace {

// The size test has to come first: for a text shorter than the suffix, the unsigned subtraction
// would wrap around.
bool endsWithFold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         base::EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

// True for an empty text as well, which lets a Host header without a port pass.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isAddress(int family, const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(family, text.c_str(), bytes) == 1;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view addr, bool portRequired) {
  // Built only on failure: a Host header is split on every request.
  auto fail = [addr](std::string_view why) {
    return Error("address " + std::string(addr) + ": " + std::string(why) + " in address");
  };
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']'");
    HostPort hp{std::string(addr.substr(1, close - 1)), "", true};
    if (close + 1 == addr.size() && !portRequired) return hp;
    // The length test guards the index after it. For "[::1]:8080" close is 4, so the host is the 3
    // characters from 1 and the port starts at 6.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port");
    hp.port = std::string(addr.substr(close + 2));
    return hp;
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    if (portRequired) return fail("missing port");
    return HostPort{std::string(addr), "", false};
  }
  // A first colon that is not the last means at least two, so a bare "::1" is refused rather than
  // split into ":" and "1".
  if (addr.find(':') != colon) return fail("too many colons");
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1)), false};
}

bool IsEveryInterface(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

bool IsLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address keeps its four IPv4 octets in bytes 12 to 15.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, so the null test precedes the family test.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (IsLoopbackAddress(text)) continue;
    if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
  }
  freeifaddrs(list);
  return found;
}

HostAllowList::HostAllowList(std::vector<std::string> extraNames) : extra_(std::move(extraNames)) {}

bool HostAllowList::Allows(std::string_view hostHeader) const {
  Result<HostPort> hp = SplitHostPort(hostHeader, /*portRequired=*/false);
  // The splitter accepts an empty host, as in ":80", but here it names nobody and is refused.
  if (!hp || !allDigits(hp->port) || hp->host.empty()) return false;
  const std::string& host = hp->host;
  // Brackets admit an IPv6 literal alone; "[localhost]" is refused without a look at the extra
  // names.
  if (hp->bracketed) return isAddress(AF_INET6, host);
  if (base::EqualFold(host, "localhost") || endsWithFold(host, ".localhost")) return true;
  if (isAddress(AF_INET, host)) return true;
  return std::any_of(extra_.begin(), extra_.end(),
                     [&](const std::string& name) { return base::EqualFold(host, name); });
}

}  // namespace tallowen::http
