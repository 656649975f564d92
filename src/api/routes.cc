#include <span>
#include <string>

#include "api/handlers.h"
#include "api/page_cache.h"
#include "api/reply.h"

namespace tallowen::api {

namespace {

// Handlers that may block (a model call, a disk sync, a wait for a lock
// that another program holds, work that grows with the diary) run on a
// thread of their own; the short reads run on the I/O thread, and on a
// thread of their own only when the store would make them wait.
constexpr http::Blocking kMayBlock = http::Blocking::kMay;
// Every route takes a body of up to 1 MiB; a route that needs more says so
// in its row (an estimate with its photo takes 8 MiB, an import of a
// whole diary 32 MiB). A longer body is refused 413 before it is read.
constexpr Route kRoutes[] = {
      {"GET /api/today", &Handler::handleGetToday},
      {"GET /api/day/{date}", &Handler::handleGetDay},
      {"POST /api/entry", &Handler::handleAddEntry, kMayBlock},
      {"POST /api/entries", &Handler::handleAddEntries, kMayBlock},
      {"DELETE /api/entry/{id}", &Handler::handleDeleteEntry, kMayBlock},
      {"PATCH /api/entry/{id}", &Handler::handleUpdateEntry, kMayBlock},
      {"POST /api/weighin", &Handler::handleWeighIn, kMayBlock},
      {"GET /api/autocomplete", &Handler::handleAutocomplete},
      {"GET /api/history", &Handler::handleHistory},
      {"GET /api/weight-history", &Handler::handleWeightHistory},
      {"GET /api/settings", &Handler::handleGetSettings},
      {"POST /api/settings", &Handler::handleUpdateSettings, kMayBlock},
      {"GET /api/trends", &Handler::handleTrends},
      {"GET /api/export", &Handler::handleExport, kMayBlock},
      {"GET /api/backup", &Handler::handleBackup, kMayBlock},
      {"DELETE /api/weighin/{id}", &Handler::handleDeleteWeighIn, kMayBlock},
      {"PATCH /api/weighin/{id}", &Handler::handleUpdateWeighIn, kMayBlock},
      {"POST /api/import", &Handler::handleImport, kMayBlock, 32u << 20},
      {"POST /api/estimate", &Handler::handleEstimate, kMayBlock, 8u << 20},
  };

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

void Handler::RegisterRoutes(http::Router& router) {
  for (const Route& r : kRoutes) {
    router.Handle(
        r.pattern,
        [this, m = r.method](const http::Request& req, http::Response& res) {
          (this->*m)(req, res);
        },
        r.blocking, r.bodyLimit);
  }
  // Errors raised before any handler speak JSON under /api/ too.
  router.SetErrorForm([](std::string_view path, int status, std::string_view message,
                         http::Response& res) {
    if (path.rfind("/api/", 0) == 0) return writeError(res, status, std::string(message));
    http::PlainError(res, status, std::string(message) + "\n");
  });
}

types::Config Handler::settingsCopy() { return cfg.Get(); }

namespace {

// The web-font service whose stylesheet the page imports, and whose fonts
// that stylesheet names.
constexpr std::string_view kFontOrigin = "https://fonts.bunny.net";

// Everything is refused unless named: the page's own script and style by
// their hashes, the font service's stylesheet and fonts, and requests to the
// page's own server.
std::string pagePolicy(PageSources sources) {
  auto list = [](std::string_view first, std::string_view second) {
    std::string out(first);
    if (!out.empty() && !second.empty()) out += ' ';
    out += second;
    return out.empty() ? std::string("'none'") : out;
  };
  return "default-src 'none'; script-src " + list(sources.scripts, "") + "; style-src " +
         list(sources.styles, kFontOrigin) + "; font-src " + std::string(kFontOrigin) +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

http::HandlerFunc PageHandler(std::string_view indexHtml, PageSources sources) {
  return [policy = pagePolicy(sources), copies = PreparePage(indexHtml)](
             const http::Request& req, http::Response& res) {
    if (req.path == "/") {
      // Revalidated on every visit, and sent again only when it changed.
      const bool gzip = copies.gzip && AcceptsGzip(req);
      const std::string& etag = gzip ? copies.gzipEtag : copies.etag;
      res.SetHeader("ETag", etag);
      res.SetHeader("Cache-Control", "no-cache");
      res.SetHeader("Vary", "Accept-Encoding");
      const std::string* ifNoneMatch = req.FindHeader("If-None-Match");
      if (ifNoneMatch && NoneMatch(*ifNoneMatch, copies.etag, copies.gzipEtag)) {
        res.status = 304;
        return;
      }
      res.SetHeader("Content-Type", "text/html; charset=utf-8");
      res.SetHeader("Content-Security-Policy", policy);
      res.SetHeader("X-Frame-Options", "DENY");
      res.SetHeader("Referrer-Policy", "no-referrer");
      res.status = 200;
      if (gzip) res.SetHeader("Content-Encoding", "gzip");
      res.sharedBody = gzip ? copies.gzip : copies.page;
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
