#include <optional>
#include <string>

#include "api/entry_fields.h"
#include "api/handlers.h"
#include "api/path_id.h"
#include "api/reply.h"
#include "base/log.h"
#include "config/config.h"

namespace tallowen::api {
namespace {

// The text of the 400 reply for the date of a weigh-in, or empty when it is
// a calendar date no later than today on the local clock. A weigh-in is
// filed on the day it was taken, which cannot be one still to come.
std::string weighInDateError(const std::string& date) {
  if (!isCalendarDate(date)) return "invalid date";
  // Both are YYYY-MM-DD, so their text order is their calendar order.
  if (date > base::FormatDate(base::Now())) return "date is in the future";
  return "";
}

// The text of the 400 reply for a weigh-in's fields as given (a field not
// given is not checked), or empty when they can be stored.
std::string weighInError(std::optional<double> weightKg, const std::optional<std::string>& date) {
  // Written so that a NaN weight is refused too.
  if (weightKg && !(*weightKg > 0)) return "weight must be positive";
  return date ? weighInDateError(*date) : "";
}

}  // namespace

void Handler::followLatestWeighIn() {
  Result<double> latest = db.GetLatestWeight();
  if (!latest) {
    base::Log("Warning: could not read the latest weigh-in: " + latest.error().message);
    return;
  }
  const double kg = *latest;
  const Status saved = cfg.Update([kg](types::Config& c) -> Result<bool> {
    // 0 stands for an empty log, which leaves the weight as it is.
    if (kg == 0 || c.CurrentWeightKg == kg) return false;
    c.CurrentWeightKg = kg;
    return true;
  });
  // The reply does not report a failed save, but the log says why the file
  // still holds the old weight.
  if (!saved) base::Log("Warning: could not save config after a weigh-in change: " + saved.message());
}

void Handler::handleWeighIn(const http::Request& req, http::Response& res) {
  types::WeighInRequest body;
  if (!types::ReadJSON(req.body, &body)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (std::string error = weighInError(body.WeightKg, body.Date); !error.empty()) {
    writeError(res, 400, error);
    return;
  }

  // One weigh-in at a time is stored and sets the current weight, so that
  // concurrent ones leave the weight of the one latest once all are done.
  // The settings are locked for the change alone: the store call may wait
  // seconds for another program's lock, and every reader of the settings
  // would wait too.
  base::LockGuard<base::Mutex> order(weighInOrder);
  Result<types::WeighIn> stored = db.AddWeighIn(body.Date.value_or(""), body.WeightKg);
  if (!stored) {
    writeError(res, 500, stored.error().message);
    return;
  }
  followLatestWeighIn();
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
  base::LockGuard<base::Mutex> order(weighInOrder);
  Result<db::DB::WeighInRemoval> removed = db.DeleteWeighIn(id);
  if (!removed) {
    writeStoreError(res, removed.error(), "weigh-in not found");
    return;
  }
  followLatestWeighIn();
  writeStatus(res, 200, "deleted");
}

void Handler::handleUpdateWeighIn(const http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!ParseID(req.PathValue("id"), &id)) {
    writeError(res, 400, "invalid weigh-in id");
    return;
  }
  types::WeighInChange change;
  if (!types::ReadJSON(req.body, &change)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (!change.WeightKg && !change.Date) {
    writeError(res, 400, "nothing to change");
    return;
  }
  if (std::string error = weighInError(change.WeightKg, change.Date); !error.empty()) {
    writeError(res, 400, error);
    return;
  }
  base::LockGuard<base::Mutex> order(weighInOrder);
  Result<types::WeighIn> updated = db.UpdateWeighIn(id, change);
  if (!updated) {
    writeStoreError(res, updated.error(), "weigh-in not found");
    return;
  }
  followLatestWeighIn();
  writeJSON(res, 200, *updated);
}

void Handler::handleWeightHistory(const http::Request& req, http::Response& res) {
  Result<db::DB::View<std::vector<types::WeighIn>>> history =
      db.WeightHistoryView(readWait(req));
  if (!history) {
    writeReadError(res, history.error());
    return;
  }
  // The reply is made of the view alone.
  if (writeKept(res, **history, db::ReplyTag{})) return;
  writeKeeping(res, **history, db::ReplyTag{}, (*history)->value);
}

}  // namespace tallowen::api
