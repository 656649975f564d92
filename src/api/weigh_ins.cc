#include <mutex>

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

  // One weigh-in at a time is stored and sets the current weight, so that
  // concurrent ones leave the weight of the one stored last. The settings
  // change after the store call, which may wait seconds for another
  // program's lock; readers of the settings wait for neither.
  std::lock_guard<std::mutex> order(weighInOrder);
  Result<types::WeighIn> stored = db.AddWeighIn("", body.WeightKg);
  if (!stored) {
    writeError(res, 500, stored.error().message);
    return;
  }
  const Status saved = cfg.SetCurrentWeightKg(body.WeightKg);
  // The weigh-in is stored either way; the reply does not report a failed
  // save, but the log says why the file still holds the old weight.
  if (!saved) base::Log("Warning: could not save config after weigh-in: " + saved.message());
  writeJSON(res, 201, *stored);
}

void Handler::handleDeleteWeighIn(const http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!ParseID(req.PathValue("id"), &id)) {
    writeError(res, 400, "invalid weigh-in id");
    return;
  }
  // In turn with new weigh-ins, so that the current weight follows
  // whichever weigh-in is latest once both are done.
  std::lock_guard<std::mutex> order(weighInOrder);
  Result<db::DB::WeighInRemoval> removed = db.DeleteWeighIn(id);
  if (!removed) {
    writeStoreError(res, removed.error(), "weigh-in not found");
    return;
  }
  // Only the latest sets the weight; with none left it stays as it is.
  const Status saved =
      removed->NewLatestKg ? cfg.SetCurrentWeightKg(*removed->NewLatestKg) : Status::Ok();
  if (!saved) base::Log("Warning: could not save config after weigh-in delete: " + saved.message());
  writeStatus(res, 200, "deleted");
}

void Handler::handleWeightHistory(const http::Request& req, http::Response& res) {
  Result<std::vector<types::WeighIn>> history = db.GetWeightHistory(readWait(req));
  if (!history) {
    writeReadError(res, history.error());
    return;
  }
  writeJSON(res, 200, *history);
}

}  // namespace tallowen::api
