#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "http/message.h"
#include "http/router.h"

namespace tallowen::api {

// What a device that is not paired is told, under /api/ as a JSON error and
// elsewhere on a small page.
inline constexpr char kNotPairedMessage[] =
    "this device is not paired: open the pairing link shown on the computer that runs Tallowen";

// The name of the cookie that marks a paired device.
inline constexpr char kPairCookie[] = "tallowen_pair";

// Who may use the diary: the computer that runs the server (a loopback
// peer) always, any other device only once paired. A device pairs by
// opening the pairing link, GET /pair?code=<code>, which sets a cookie
// derived from a secret; making a new secret unpairs every device at once.
//
// The secret is 32 random bytes kept as 64 hex digits in the key file
// (readable by its owner only), made when first needed; the code is those
// digits, and the cookie is HMAC-SHA256(secret, "tallowen-pair") in hex.
// After kMaxWrongCodes wrong codes from one address within kTryWindow, every
// pairing try from it is refused with 429 for kTryWindow. Every member may
// be called from any thread.
class Pairing {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kMaxWrongCodes = 10;
  static constexpr std::chrono::seconds kTryWindow{60};

  // `keyPath` is the key file; `listenAddr` ("host:port") the server's
  // listen address, which the links name.
  Pairing(std::string keyPath, std::string listenAddr,
          Clock clock = std::chrono::steady_clock::now);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Registers GET /pair, GET /api/pairing and POST /api/pairing/reset, and
  // makes the router refuse devices that are not paired.
  void RegisterRoutes(http::Router& router);

  // The pairing links, "http://<address>:<port>/pair?code=<code>": one for
  // each non-loopback IPv4 address of the machine when the server listens
  // on every interface, one for the listen host when that is another than a
  // loopback one, and none when it listens on loopback only. Makes the
  // secret when a link needs it; fails when it can be neither read nor made.
  Result<std::vector<std::string>> Links();
  // Logs "Pair a phone: <link>" for each link, each followed by the link as
  // a QR code in terminal text (coloured when standard error is a
  // terminal), or the reason the secret cannot be had.
  void LogLinks();

  // The peer check: true for a loopback peer, for the pairing path itself
  // and for a request that carries the cookie of the current secret; else
  // writes 401 (a JSON error under /api/, a small page elsewhere).
  bool Admit(const http::Request& req, std::string_view path, http::Response& res);

  void handlePair(const http::Request& req, http::Response& res);
  // Loopback only: the links, each with its QR code as an SVG element.
  void handleGetPairing(const http::Request& req, http::Response& res);
  // Loopback only: a new secret; every device paired so far is refused.
  void handleReset(const http::Request& req, http::Response& res);

 private:
  struct Secret {
    std::string code;   // 64 hex digits
    std::string token;  // the cookie's value
  };
  struct Tries {
    std::vector<std::chrono::steady_clock::time_point> wrong;  // within the window
    std::chrono::steady_clock::time_point blockedUntil;
  };

  // The current secret, read from the key file or made when it is missing
  // or damaged.
  Result<Secret> secret() REQUIRES(mu_);
  // Makes, saves and takes up a new secret.
  Result<Secret> renew() REQUIRES(mu_);
  // Whether a request's cookies include the current token.
  bool paired(const http::Request& req);

  const std::string keyPath_;
  const std::string listenAddr_;
  const Clock clock_;
  base::Mutex mu_;
  std::optional<Secret> secret_ GUARDED_BY(mu_);
  std::map<std::string, Tries> tries_ GUARDED_BY(mu_);  // by peer address
};

}  // namespace tallowen::api
