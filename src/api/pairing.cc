// Pairing of other devices: the secret and its key file, the peer check,
// the pairing link and its tries, and the loopback-only endpoints.
#include "api/pairing.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "api/qr.h"
#include "api/reply.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/random.h"
#include "http/address.h"
#include "json/writer.h"

namespace tallowen::api {

namespace {

// Written as 64 hex digits, the length that isHexCode demands.
constexpr std::size_t kSecretBytes = 32;
// The message that the token is computed over. Changing it changes the token, and devices paired
// before would have to pair again.
constexpr std::string_view kTokenLabel = "tallowen-pair";
constexpr char kWrongCode[] =
    "wrong pairing code: open the pairing link shown on the computer that runs Tallowen";
constexpr char kTooManyTries[] =
    "too many wrong pairing codes from this device: wait a minute, then open the pairing link "
    "again";
constexpr char kLoopbackOnly[] = "pairing is managed on the computer that runs Tallowen";

// Takes lower-case digits only, so the text must go through lower() first.
bool isHexCode(std::string_view text) {
  return text.size() == 2 * kSecretBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Only A to F matter, since no other letter can be part of a code.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Constant-time equality, so that a reply's timing tells nothing of how
// much of a guess was right; only the length may show.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The cookie's token is the HMAC-SHA256 of the label, keyed with the code's hex text and not with
// the bytes it stands for. It depends on nothing else, so the same key file gives the same token
// after a restart and devices stay paired. The code cannot be worked out from the cookie.
std::string tokenOf(const std::string& code) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), code.data(), static_cast<int>(code.size()),
       reinterpret_cast<const unsigned char*>(kTokenLabel.data()), kTokenLabel.size(), mac,
       &length);
  return base::HexEncode({reinterpret_cast<const char*>(mac), length});
}

// The key file's text without its trailing line end and blanks; nullopt
// when there is no file.
Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "no key yet". Any other failure must stay an error, or
    // secret() would replace a key that is merely unreadable for now and unpair the devices.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error("open " + path + ": " + ::strerror(errno));
  }
  std::string text;
  // Reading stops once 4096 bytes are held, which bounds the memory whatever the path leads to.
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096) text.append(buffer, n);
  // Kept now, because close may overwrite errno.
  const int readErrno = errno;
  static_cast<void>(::close(fd));  // opened for reading only
  if (n < 0) return Error("read " + path + ": " + ::strerror(readErrno));
  // writeKeyFile ends the file with a newline; left in place, it would make the code 65 characters
  // long and fail isHexCode.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return std::optional<std::string>(std::move(text));
}

// Replaces the key file atomically with the code and a newline, readable by
// its owner only.
Status writeKeyFile(const std::string& path, const std::string& code) {
  // The temporary file sits beside the key file, because rename replaces a file atomically only
  // within one file system.
  const std::string temp = path + ".tmp";
  // O_EXCL below refuses an existing file, so a leftover would block every later save.
  static_cast<void>(::unlink(temp.c_str()));  // a leftover of a crash, if any
  // The mode is given at creation, so at no moment can other users open the file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + temp + ": " + ::strerror(errno));
  const std::string text = code + "\n";
  // The data is synced before the rename; otherwise a crash could leave the new name on an empty
  // file.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int writeErrno = errno;
  // close stands first in the condition so that it runs even when the write failed.
  if (::close(fd) != 0 || !written) {
    static_cast<void>(::unlink(temp.c_str()));  // the old file stays as it was
    return Error("write " + temp + ": " + ::strerror(written ? errno : writeErrno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int renameErrno = errno;
    static_cast<void>(::unlink(temp.c_str()));
    return Error("rename " + temp + ": " + ::strerror(renameErrno));
  }
  return Status::Ok();
}

// A page of one sentence, with no script and nothing from the diary.
void writePage(http::Response& res, int status, std::string_view text) {
  // The text may be an error message that holds a file path, so the characters that HTML treats as
  // markup are replaced.
  std::string escaped;
  for (char c : text) {
    escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  }
  res.status = status;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Content-Security-Policy", "default-src 'none'");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Cache-Control", "no-store");
  // The address of the pairing page holds the code, which must not travel on in a Referer header.
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Tallowen</title></head>\n<body><p>" +
      escaped + "</p></body></html>\n";
}

// The value of every cookie of that name in the request's Cookie headers.
std::vector<std::string_view> cookieValues(const http::Request& req, std::string_view name) {
  // The views point into the request's headers and are valid only as long as the request. A
  // browser may send several cookies of one name, so all values are gathered and the caller tries
  // each.
  std::vector<std::string_view> values;
  for (const auto& [header, value] : req.headers) {
    if (!base::EqualFold(header, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      // The first equals sign splits the pair, so a value may hold more of them.
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        values.push_back(pair.substr(eq + 1));
      }
    }
  }
  return values;
}

}  // namespace

// Touches no file: the secret is read or made when it is first needed.
Pairing::Pairing(std::string keyPath, std::string listenAddr, Clock clock)
    : keyPath_(std::move(keyPath)), listenAddr_(std::move(listenAddr)), clock_(std::move(clock)) {}

// The handlers keep `this`, so the object must outlive the router.
void Pairing::RegisterRoutes(http::Router& router) {
  // Each may make and save the secret, a disk sync: they may block.
  router.Handle(
      "GET /pair", [this](const http::Request& req, http::Response& res) { handlePair(req, res); },
      http::Blocking::kMay);
  router.Handle(
      "GET /api/pairing",
      [this](const http::Request& req, http::Response& res) { handleGetPairing(req, res); },
      http::Blocking::kMay);
  router.Handle(
      "POST /api/pairing/reset",
      [this](const http::Request& req, http::Response& res) { handleReset(req, res); },
      http::Blocking::kMay);
  router.CheckPeers([this](const http::Request& req, std::string_view path, http::Response& res) {
    return Admit(req, path, res);
  });
}

// Every caller holds mu_, which guards secret_. The first call reads the key file, and later ones
// use the copy in memory, so an edit of the file goes unseen until a restart. A file that is
// missing or holds no code leads to a new key; a file that cannot be read gives an error and is
// left alone.
Result<Pairing::Secret> Pairing::secret() {
  if (secret_) return *secret_;
  Result<std::optional<std::string>> text = readKeyFile(keyPath_);
  if (!text) return text.error();
  if (!text->has_value()) return renew();
  // Lets a key file written in upper case still count.
  const std::string code = lower(**text);
  if (!isHexCode(code)) {
    base::Log("Warning: " + keyPath_ +
              " does not hold 64 hex digits: a new pairing key is made, and devices must pair "
              "again");
    return renew();
  }
  secret_ = Secret{code, tokenOf(code)};
  return *secret_;
}

// Called with mu_ held. Since the token is derived from the code, a new code ends the pairing of
// every device at once.
Result<Pairing::Secret> Pairing::renew() {
  Result<std::string> bytes = base::RandomBytes(kSecretBytes);
  if (!bytes) return bytes.error();
  const std::string code = base::HexEncode(*bytes);
  // The file is saved before secret_ changes. When the save fails, the old key stays in force both
  // on disk and in memory.
  if (Status s = writeKeyFile(keyPath_, code); !s) {
    return s.error().WithPrefix("failed to save the pairing key: ");
  }
  secret_ = Secret{code, tokenOf(code)};
  return *secret_;
}

Result<std::vector<std::string>> Pairing::Links() {
  Result<http::HostPort> hp = http::SplitHostPort(listenAddr_);
  if (!hp) return hp.error();
  std::vector<std::string> hosts;
  if (http::IsEveryInterface(hp->host)) {
    hosts = http::LocalIPv4Addresses();
  } else if (!http::IsLoopbackAddress(hp->host) && !base::EqualFold(hp->host, "localhost")) {
    // A colon in the host means an IPv6 address, which needs brackets to set it apart from the
    // port.
    hosts.push_back(hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host);
  }
  std::vector<std::string> out;
  // No device can reach a server on loopback only: no secret is needed.
  if (hosts.empty()) return out;
  // Taken only now, since nothing above touches shared state.
  base::LockGuard<base::Mutex> lock(mu_);
  Result<Secret> s = secret();
  if (!s) return s.error();
  for (const std::string& host : hosts) {
    out.push_back("http://" + host + ":" + hp->port + "/pair?code=" + s->code);
  }
  return out;
}

// A failure is only logged and not passed on, so the caller cannot tell that no link was shown.
void Pairing::LogLinks() {
  Result<std::vector<std::string>> found = Links();
  if (!found) {
    base::Log("Warning: devices cannot pair: " + found.error().message);
    return;
  }
  const bool colours = ::isatty(STDERR_FILENO) == 1;
  for (const std::string& link : *found) {
    // The link alone still pairs a phone whose address is typed in.
    Result<QrCode> code = EncodeQr(link);
    base::Log("Pair a phone: " + link, code ? QrText(*code, colours) : std::string());
  }
}

bool Pairing::paired(const http::Request& req) {
  const std::vector<std::string_view> values = cookieValues(req, kPairCookie);
  // Returns before the lock and the secret, so a request without the cookie never causes a key
  // file to be read or made.
  if (values.empty()) return false;
  base::LockGuard<base::Mutex> lock(mu_);
  Result<Secret> s = secret();
  // Without a secret nothing can be checked, so the device counts as not paired.
  if (!s) return false;
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view v) { return sameBytes(v, s->token); });
}

bool Pairing::Admit(const http::Request& req, std::string_view path, http::Response& res) {
  // The pairing page must be open to devices that are not paired yet, or none could ever pair. The
  // cookie is checked last, as it may need the key file.
  if (http::IsLoopbackAddress(req.peer) || path == "/pair" || paired(req)) return true;
  // rfind with position 0 tests for a prefix only. Under it the caller is a program and gets an
  // API error; elsewhere a person gets a page to read.
  if (path.rfind("/api/", 0) == 0) {
    writeError(res, 401, kNotPairedMessage);
  } else {
    writePage(res, 401, kNotPairedMessage);
  }
  return false;
}

void Pairing::handlePair(const http::Request& req, http::Response& res) {
  // Read once, so that every comparison below uses the same moment.
  const auto now = clock_();
  const std::string code = lower(req.QueryValue("code"));
  base::LockGuard<base::Mutex> lock(mu_);
  // Addresses whose tries are all out of the window are forgotten.
  std::erase_if(tries_, [&](const auto& entry) {
    const Tries& t = entry.second;
    // Wrong tries are added in order of time, so the last one is the newest, and once it has left
    // the window all have. This sweep keeps the map from growing with each address that ever
    // called.
    return t.blockedUntil <= now && (t.wrong.empty() || t.wrong.back() + kTryWindow <= now);
  });
  // Looked up after the sweep, which could otherwise erase the entry that the reference points to.
  // A new address gets an empty entry, which the next call's sweep removes unless a wrong code was
  // added.
  Tries& tries = tries_[req.peer];
  // Comes before the comparison, so during the block even the right code is refused and a guesser
  // learns nothing.
  if (tries.blockedUntil > now) {
    // Rounded up, so that 200 ms left gives 1 and not 0, which would invite a retry while the
    // block still holds.
    const auto left = std::chrono::ceil<std::chrono::seconds>(tries.blockedUntil - now);
    writePage(res, 429, kTooManyTries);
    res.SetHeader("Retry-After", std::to_string(left.count()));
    return;
  }
  Result<Secret> s = secret();
  if (!s) {
    writePage(res, 500, s.error().message);
    return;
  }
  if (!sameBytes(code, s->code)) {
    // Opening the page without a code gets the same reply but does not count as a try.
    if (!code.empty()) {
      // Drops the tries that have left the window, so only recent ones count towards the limit.
      std::erase_if(tries.wrong, [&](auto at) { return at + kTryWindow <= now; });
      tries.wrong.push_back(now);
      // The try that reaches the limit still gets the 403 below; the next one gets the 429. The
      // list is cleared so that counting starts from zero after the block.
      if (static_cast<int>(tries.wrong.size()) >= kMaxWrongCodes) {
        tries.blockedUntil = now + kTryWindow;
        tries.wrong.clear();
      }
    }
    writePage(res, 403, kWrongCode);
    return;
  }
  // A 303 makes the browser fetch "/" with GET, which takes the code out of its address bar.
  res.status = 303;
  res.SetHeader("Location", "/");
  // HttpOnly keeps the token from scripts, and SameSite=Strict keeps it out of requests that other
  // sites start. The age is 365 days of 86400 seconds.
  res.SetHeader("Set-Cookie", std::string(kPairCookie) + "=" + s->token +
                                  "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Referrer-Policy", "no-referrer");
}

void Pairing::handleGetPairing(const http::Request& req, http::Response& res) {
  // Admit also lets paired devices through, so this check is what keeps the links, which hold the
  // code, on the computer itself.
  if (!http::IsLoopbackAddress(req.peer)) return writeError(res, 403, kLoopbackOnly);
  Result<std::vector<std::string>> found = Links();
  if (!found) return writeError(res, 500, found.error().message);
  json::Writer w;
  w.BeginObject();
  w.Key("links");
  w.BeginArray();
  for (const std::string& link : *found) {
    Result<QrCode> code = EncodeQr(link);
    // One link that cannot be encoded fails the whole reply and the half-written text is dropped,
    // whereas LogLinks still shows such a link.
    if (!code) return writeError(res, 500, code.error().message);
    w.BeginObject();
    w.Key("url");
    w.String(link);
    w.Key("qr_svg");
    w.String(QrSvg(*code));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The body holds the code, so no cache may keep it.
  res.SetHeader("Cache-Control", "no-store");
  writeEncoded(res, 200, std::move(w).Finish());
}

void Pairing::handleReset(const http::Request& req, http::Response& res) {
  if (!http::IsLoopbackAddress(req.peer)) return writeError(res, 403, kLoopbackOnly);
  base::LockGuard<base::Mutex> lock(mu_);
  // Skips secret(), since the old key is not needed. Counted tries and running blocks stay as they
  // are, so a blocked address must wait even with the new code.
  Result<Secret> s = renew();
  if (!s) return writeError(res, 500, s.error().message);
  writeStatus(res, 200, "reset");
}

}  // namespace tallowen::api
