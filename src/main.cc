// Tallowen: a single-user calorie diary served as one local web page.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)  // defined by the C library's headers above
#include <malloc.h>
#endif

#include "ai/ai.h"
#include "api/handlers.h"
#include "api/pairing.h"
#include "base/log.h"
#include "base/os.h"
#include "config/shared.h"
#include "db/db.h"
#include "http/address.h"
#include "http/router.h"
#include "http/server.h"
#include "page.h"

namespace {

using namespace tallowen;

// How long the requests in flight may take to finish once a stop is asked.
constexpr std::chrono::seconds kStopGrace(5);

// The address a browser can open for a listen address "host:port": an empty
// host names the loopback host, an IPv6 host goes in brackets.
std::string browserAddress(const std::string& addr) {
  Result<http::HostPort> hp = http::SplitHostPort(addr);
  if (!hp) return "http://" + addr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->port;
}

// The names besides localhost and address literals that a request's Host
// may give: this machine's name, with and without ".local", and those
// listed in TALLOWEN_ALLOWED_HOSTS (comma-separated) for a local DNS name.
std::vector<std::string> allowedHostNames() {
  std::vector<std::string> names;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    const std::string own(name), local = ".local";
    names = {own, own + local};
    if (own.size() > local.size() && own.ends_with(local)) {
      names.push_back(own.substr(0, own.size() - local.size()));
    }
  }
  const char* listed = std::getenv("TALLOWEN_ALLOWED_HOSTS");
  std::string rest = listed ? listed : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    names.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return names;
}

// Where the server listens, in plain words for a newcomer.
void logListenAddress(const std::string& addr) {
  Result<http::HostPort> hp = http::SplitHostPort(addr);
  if (!hp || !http::IsEveryInterface(hp->host)) return;
  base::Log(
      "Listening on every network interface: other devices on your network can open the "
      "diary once paired with the link below. To keep it on this computer only, set "
      "listen_addr = \"127.0.0.1:" +
      hp->port + "\" in config.toml.");
}

// Takes SIGINT and SIGTERM on a thread of its own from the first moment:
// once the server runs, a signal stops it gently; before that (loading the
// settings, opening the store, which may wait for another program's lock)
// it ends the process at once, since nothing has been served or changed
// that could be lost. Every thread started after it keeps the signals
// blocked.
class Stopper {
 public:
  Stopper() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { wait(); });
  }

  // From now on a signal stops `server` instead of ending the process.
  void Serving(http::Server& server) {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = &server;
  }
  // For after the server stopped, which only a signal does.
  void Join() { thread_.join(); }
  // A process that ends for another reason leaves the thread waiting.
  ~Stopper() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  void wait() {
    int caught = 0;
    if (sigwait(&signals_, &caught) != 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (server_ != nullptr) {
      server_->Shutdown(kStopGrace);
      return;
    }
    base::Log("Tallowen stopped");
    std::_Exit(0);
  }

  sigset_t signals_;
  std::mutex mu_;
  http::Server* server_ = nullptr;
  std::thread thread_;
};

}  // namespace

int main() {
  Stopper stopper;
#if defined(__GLIBC__)
  // Requests that may block run on threads of their own, and glibc gives
  // each new thread an arena of its own (up to eight per core) that keeps
  // the memory it freed: under 64 clients that doubles the resident size.
  // Two arenas serve the I/O and handler threads as fast.
  mallopt(M_ARENA_MAX, 2);
#endif
  base::RaiseOpenFileLimit();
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
  const Result<std::string> dataDir = config::DataDir();
  if (dataDir) base::Log("Data folder: " + *dataDir);

  ai::Client estimator(settings,
                       ai::EndpointFrom(std::getenv("ANTHROPIC_BASE_URL"),
                                        std::getenv("SSL_CERT_FILE"),
                                        std::getenv("CURL_CA_BUNDLE")));
  api::Handler handler(database, estimator, settings);

  const std::string addr = settings.Get().ListenAddr;
  // The store opened in the data folder, so it is known here.
  api::Pairing pairing(base::JoinPath(dataDir ? *dataDir : ".", "pairing.key"), addr);

  http::Router router;
  handler.RegisterRoutes(router);
  pairing.RegisterRoutes(router);
  router.Handle("GET /", api::PageHandler(page::IndexHtml(),
                                        {page::kIndexScriptSources, page::kIndexStyleSources}));
  router.AllowHosts(http::HostAllowList(allowedHostNames()));

  std::printf("Tallowen running at %s\n", browserAddress(addr).c_str());
  std::fflush(stdout);

  http::Server server(router);
  Status served = server.Listen(addr);
  if (served) {
    logListenAddress(addr);
    pairing.LogLinks();
    stopper.Serving(server);
    served = server.Run();
    if (served) {
      stopper.Join();
      store->reset();  // closes the database
      base::Log("Tallowen stopped");
      return 0;
    }
  }
  base::Log("Server error: " + served.message());
  // A serving failure ends the process at once: every change was written
  // when its request was answered, so nothing is left to flush.
  std::_Exit(1);
}
