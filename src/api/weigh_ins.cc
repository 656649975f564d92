#include <optional>

#include "api/handlers.h"
#include "api/path_id.h"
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

  // Stored under the settings lock, so that concurrent weigh-ins set the
  // current weight in the order the store keeps them.
  std::optional<Result<types::WeighIn>> stored;
  const Status saved = cfg.Update([&](types::Config& c) -> Result<bool> {
    stored = db.AddWeighIn("", body.WeightKg);
    if (!*stored) return stored->error();
    c.CurrentWeightKg = body.WeightKg;
    return true;
  });
  if (!*stored) {
    writeError(res, 500, stored->error().message);
    return;
  }
  // The weigh-in is stored either way; the reply does not report a failed
  // save, but the log says why the file still holds the old weight.
  if (!saved) base::Log("Warning: could not save config after weigh-in: " + saved.message());
  writeJSON(res, 201, **stored);
}

void Handler::handleDeleteWeighIn(const http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!ParseID(req.PathValue("id"), &id)) {
    writeError(res, 400, "invalid weigh-in id");
    return;
  }
  // Under the settings lock, like a new weigh-in, so that the current
  // weight follows whichever weigh-in is latest once both are done.
  std::optional<Result<db::DB::WeighInRemoval>> removed;
  const Status saved = cfg.Update([&](types::Config& c) -> Result<bool> {
    removed = db.DeleteWeighIn(id);
    if (!*removed) return removed->error();
    // Only the latest sets the weight; with none left it stays as it is.
    if (!(*removed)->NewLatestKg) return false;
    c.CurrentWeightKg = *(*removed)->NewLatestKg;
    return true;
  });
  if (!*removed) {
    if (removed->error().IsNoRows()) {
      writeError(res, 404, "weigh-in not found");
    } else {
      writeError(res, 500, removed->error().message);
    }
    return;
  }
  if (!saved) base::Log("Warning: could not save config after weigh-in delete: " + saved.message());
  writeStatus(res, 200, "deleted");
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
