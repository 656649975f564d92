#include <string>

#include "api/handlers.h"
#include "api/reply.h"

namespace tallowen::api {

void Handler::RegisterRoutes(http::Router& router) {
  using Method = void (Handler::*)(const http::Request&, http::Response&);
  struct Route {
    const char* pattern;
    Method method;
  };
  static constexpr Route kRoutes[] = {
      {"GET /api/today", &Handler::handleGetToday},
      {"GET /api/day/{date}", &Handler::handleGetDay},
      {"POST /api/entry", &Handler::handleAddEntry},
      {"DELETE /api/entry/{id}", &Handler::handleDeleteEntry},
      {"POST /api/weighin", &Handler::handleWeighIn},
      {"GET /api/autocomplete", &Handler::handleAutocomplete},
      {"GET /api/history", &Handler::handleHistory},
      {"GET /api/weight-history", &Handler::handleWeightHistory},
      {"GET /api/settings", &Handler::handleGetSettings},
      {"POST /api/settings", &Handler::handleUpdateSettings},
  };
  for (const Route& r : kRoutes) {
    router.Handle(r.pattern, [this, m = r.method](const http::Request& req,
                                                  http::Response& res) { (this->*m)(req, res); });
  }
  // Errors raised before any handler speak JSON under /api/ too.
  router.SetErrorForm([](std::string_view path, int status, std::string_view message,
                         http::Response& res) {
    if (path.rfind("/api/", 0) == 0) return writeError(res, status, std::string(message));
    http::PlainError(res, status, std::string(message) + "\n");
  });
}

types::Config Handler::settingsCopy() {
  std::lock_guard<std::mutex> lock(cfg.cfgMutex);
  cfg.cfg.HasAPIKey = !cfg.cfg.AnthropicAPIKey.empty();
  return cfg.cfg;
}

http::HandlerFunc PageHandler(std::string_view indexHtml) {
  return [indexHtml](const http::Request& req, http::Response& res) {
    if (req.path == "/") {
      res.SetHeader("Content-Type", "text/html; charset=utf-8");
      res.status = 200;
      res.body = std::string(indexHtml);
      return;
    }
    constexpr std::string_view kIndex = "/index.html";
    if (req.path.size() >= kIndex.size() &&
        req.path.compare(req.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      res.status = 301;
      res.SetHeader("Location", req.query.empty() ? "./" : "./?" + req.query);
      return;
    }
    http::PlainError(res, 404, "404 page not found\n");
  };
}

}  // namespace tallowen::api
