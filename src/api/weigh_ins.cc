#include <mutex>

#include "api/handlers.h"
#include "api/reply.h"
#include "base/log.h"
#include "config/config.h"

namespace tallowen::api {

void Handler::handleWeighIn(const http::Request& req, http::Response& res) {
  types::WeighInRequest body;
  if (!types::ReadJSON(req.body, &body)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  // Written so that a NaN weight is refused too.
  if (!(body.WeightKg > 0)) {
    writeError(res, 400, "weight must be positive");
    return;
  }

  // The store call runs outside the settings lock.
  Result<types::WeighIn> stored = db.AddWeighIn("", body.WeightKg);
  if (!stored) {
    writeError(res, 500, stored.error().message);
    return;
  }

  {
    std::lock_guard<std::mutex> lock(cfg.cfgMutex);
    cfg.cfg.CurrentWeightKg = body.WeightKg;
    // The weigh-in is stored either way; the reply does not report a failed
    // save, but the log says why the file still holds the old weight.
    if (Status s = config::Save(cfg.cfg); !s) {
      base::Log("Warning: could not save config after weigh-in: " + s.message());
    }
  }
  writeJSON(res, 201, *stored);
}

void Handler::handleWeightHistory(const http::Request&, http::Response& res) {
  Result<std::vector<types::WeighIn>> history = db.GetWeightHistory();
  if (!history) {
    writeError(res, 500, history.error().message);
    return;
  }
  writeJSON(res, 200, *history);
}

}  // namespace tallowen::api
