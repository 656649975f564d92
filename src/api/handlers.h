#pragma once

#include <mutex>
#include <string_view>

#include "ai/ai.h"
#include "config/config.h"
#include "db/db.h"
#include "http/message.h"
#include "http/router.h"

namespace tallowen::api {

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
  void handleGetSettings(const http::Request& req, http::Response& res);
  void handleUpdateSettings(const http::Request& req, http::Response& res);
  void handleTrends(const http::Request& req, http::Response& res);
  void handleExport(const http::Request& req, http::Response& res);
  void handleBackup(const http::Request& req, http::Response& res);
  void handleImport(const http::Request& req, http::Response& res);

  // Builds and sends the day view of a date, or an error reply; its read
  // waits as `wait` allows.
  void handleGetDayData(http::Response& res, const std::string& date, db::DB::Wait wait);

 private:
  // A copy of the settings record.
  types::Config settingsCopy();

  // Stores one entry with its own description and kcal, and replies.
  void addWithoutEstimate(http::Response& res, types::Entry entry);
  // Stores an add's entries and products in one transaction, and replies.
  void storeEntries(http::Response& res, const std::vector<types::Product>& remember,
                    std::vector<types::Entry> entries);

  db::DB& db;
  ai::Client& ai;
  config::Shared& cfg;
  // Held while a weigh-in is stored or deleted and the current weight set.
  std::mutex weighInOrder;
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
http::HandlerFunc PageHandler(std::string_view indexHtml, PageSources sources = {});

}  // namespace tallowen::api
