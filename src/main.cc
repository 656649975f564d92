// Tallowen: a single-user calorie diary served as one local web page.
#include <cstdio>
#include <cstdlib>
#include <string>
#if defined(__GLIBC__)  // defined by the C library's headers above
#include <malloc.h>
#endif

#include "ai/ai.h"
#include "api/handlers.h"
#include "base/log.h"
#include "config/config.h"
#include "db/db.h"
#include "http/router.h"
#include "http/server.h"
#include "page.h"

namespace {

using namespace tallowen;

// The address a browser can open for a listen address "host:port": an empty
// host names the loopback host, an IPv6 host goes in brackets.
std::string browserAddress(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : addr.substr(colon);
  if (host.empty()) {
    host = "localhost";
  } else if (host.find(':') != std::string::npos && host.front() != '[') {
    host = "[" + host + "]";
  }
  return "http://" + host + port;
}

}  // namespace

int main() {
#if defined(__GLIBC__)
  // Every request runs on a thread of its own, and glibc gives each new
  // thread an arena of its own (up to eight per core) that keeps the memory
  // it freed: under 64 clients that doubles the resident size. Two arenas
  // serve the handler threads as fast.
  mallopt(M_ARENA_MAX, 2);
#endif
  config::Shared settings;
  if (Status s = settings.LoadFile(); !s) {
    base::Log("Warning: could not load config: " + s.message() + " (using defaults)");
  }
  if (settings.FileIsBroken()) {
    base::Log(std::string("Warning: until config.toml is repaired, the server listens on this "
                          "computer only (") +
              config::kLoopbackListenAddr + ")");
  }

  Result<std::unique_ptr<db::DB>> store = db::DB::New();
  if (!store) {
    base::Log("Failed to open database: " + store.error().message);
    return 1;
  }
  db::DB& database = **store;

  ai::Client estimator(settings, database,
                       ai::EndpointFrom(std::getenv("ANTHROPIC_BASE_URL"),
                                        std::getenv("SSL_CERT_FILE"),
                                        std::getenv("CURL_CA_BUNDLE")));
  api::Handler handler(database, estimator, settings);

  http::Router router;
  handler.RegisterRoutes(router);
  router.Handle("GET /", api::PageHandler(page::IndexHtml(),
                                        {page::kIndexScriptSources, page::kIndexStyleSources}));

  const std::string addr = settings.Get().ListenAddr;
  std::printf("Tallowen running at %s\n", browserAddress(addr).c_str());
  std::fflush(stdout);

  const Status served = http::ListenAndServe(addr, router);
  base::Log("Server error: " + (served.ok() ? std::string("server stopped") : served.message()));
  // Serving only returns on failure; every change was written when its
  // request was answered, so nothing is left to flush.
  std::_Exit(1);
}
