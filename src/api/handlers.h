#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "calc/calc.h"
#include "config/shared.h"
#include "db/db.h"
#include "http/message.h"
#include "http/router.h"

namespace tallowen::api {

class Handler;

// One row of the API's route table: the pattern, the handler, whether it
// may block and the longest body it takes.
struct Route {
  const char* pattern;
  void (Handler::*method)(const http::Request&, http::Response&);
  http::Blocking blocking = http::Blocking::kNo;
  std::size_t bodyLimit = http::kDefaultBodyLimit;
};

// The API's routes in their fixed order, as Handler::RegisterRoutes
// registers them; the program registers the page's "GET /" beside them.
std::span<const Route> Routes();

// The JSON API: one operation per endpoint over the store, the estimator and
// the shared settings. Never changed after creation.
class Handler {
 public:
  Handler(db::DB& database, ai::Client& aiClient, config::Shared& cfg)
      : db(database), ai(aiClient), cfg(cfg) {}

  // Registers the API routes in their fixed order, and makes the errors
  // that the router and server raise before any handler JSON under /api/.
  void RegisterRoutes(http::Router& router);

  void handleGetToday(const http::Request& req, http::Response& res);
  void handleGetDay(const http::Request& req, http::Response& res);
  void handleAddEntry(const http::Request& req, http::Response& res);
  void handleAddEntries(const http::Request& req, http::Response& res);
  void handleDeleteEntry(const http::Request& req, http::Response& res);
  void handleUpdateEntry(const http::Request& req, http::Response& res);
  void handleWeighIn(const http::Request& req, http::Response& res);
  void handleAutocomplete(const http::Request& req, http::Response& res);
  void handleHistory(const http::Request& req, http::Response& res);
  void handleWeightHistory(const http::Request& req, http::Response& res);
  void handleDeleteWeighIn(const http::Request& req, http::Response& res);
  void handleUpdateWeighIn(const http::Request& req, http::Response& res);
  void handleGetSettings(const http::Request& req, http::Response& res);
  void handleUpdateSettings(const http::Request& req, http::Response& res);
  void handleTrends(const http::Request& req, http::Response& res);
  void handleExport(const http::Request& req, http::Response& res);
  void handleBackup(const http::Request& req, http::Response& res);
  void handleImport(const http::Request& req, http::Response& res);
  void handleEstimate(const http::Request& req, http::Response& res);

  // Builds and sends the day view of a date, or an error reply; its read
  // waits as `wait` allows.
  void handleGetDayData(http::Response& res, const std::string& date, db::DB::Wait wait);

 private:
  // A copy of the settings record.
  types::Config settingsCopy();

  // The expenditure measured over the 28 days that end the day before
  // `today` (days since 1970-01-01), with the log it comes from and the
  // weight trend at each of the log's weigh-ins; its read waits as `wait`
  // allows.
  struct Measure {
    std::shared_ptr<const db::DB::EnergyLog> Log;
    std::vector<double> Trend;
    calc::Expenditure Expenditure;
  };
  Result<Measure> measure(const types::Config& settings, std::int64_t today, db::DB::Wait wait);

  // Stores one entry with its own description and kcal, and replies.
  void addWithoutEstimate(http::Response& res, types::Entry entry);
  // Stores an add's entries and products in one transaction, and replies.
  void storeEntries(http::Response& res, const std::vector<types::Product>& remember,
                    std::vector<types::Entry> entries);

  // Sets the current weight to that of the latest weigh-in, saving the
  // settings only when it changes; with no weigh-in left it stays. Called
  // with weighInOrder held after every change to the weigh-ins. A failure
  // is logged, not returned: the change it follows is stored either way.
  void followLatestWeighIn() REQUIRES(weighInOrder);

  db::DB& db;
  ai::Client& ai;
  config::Shared& cfg;
  // Held while a weigh-in is stored, changed or deleted and the current
  // weight set.
  base::Mutex weighInOrder;
  // How many exports and backups run.
  std::atomic<int> downloads{0};
};

// How the reads of a request may wait: not while its handler runs on the
// I/O thread.
inline db::DB::Wait readWait(const http::Request& req) {
  return req.mayWait ? db::DB::Wait::kMay : db::DB::Wait::kNever;
}

// Content-policy sources ("'sha256-<base64>'", blank-separated) of the
// page's own inline scripts and style sheets.
struct PageSources {
  std::string_view scripts;
  std::string_view styles;
};

// The page handler for "GET /": the page at exactly "/", 301 to "./" for a
// path ending in /index.html, 404 "404 page not found" for every other path.
// The page goes out under a content policy that runs only the scripts of
// `sources`, loads styles only from `sources` and the web-font service, and
// connects only to its own origin; it may not be framed and sends no referrer.
// The page carries an ETag and "Cache-Control: no-cache", and a request
// whose If-None-Match names the tag gets 304 without a body; a client that
// accepts gzip gets the page compressed (once, when the handler is made),
// under a tag of its own. Both forms are kept by the handler and go out as
// shared bodies, copied for no reply.
http::HandlerFunc PageHandler(std::string_view indexHtml, PageSources sources = {});

}  // namespace tallowen::api
