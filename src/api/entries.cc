#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/entry_fields.h"
#include "api/handlers.h"
#include "api/path_id.h"
#include "api/reply.h"
#include "base/log.h"

namespace tallowen::api {
namespace {

// The entry's description: the name, with the brand in parentheses when
// there is one.
std::string describe(const types::AIEstimationItem& item) {
  if (item.Brand.empty()) return item.Name;
  return item.Name + " (" + item.Brand + ")";
}

}  // namespace

void Handler::handleAddEntry(const http::Request& req, http::Response& res) {
  types::AddEntryRequest body;
  if (!types::ReadJSON(req.body, &body)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (body.Type.empty()) body.Type = types::kFood;
  // The type is judged here only for an entry stored without an estimate;
  // otherwise the database refuses it after the model call, as it always has.
  if (std::string error = entryFieldError(addedFields(body, body.Kcal.has_value()));
      !error.empty()) {
    writeError(res, 400, error);
    return;
  }

  // What every entry of this add shares; an empty date or time is the store's
  // clock.
  types::Entry shared;
  shared.Type = body.Type;
  shared.Date = body.Date.value_or("");
  shared.Time = body.Time.value_or("");
  if (body.Kcal) {
    shared.Description = body.Description;
    shared.Kcal = *body.Kcal;
    shared.Nutrients = body.Nutrients;
    addWithoutEstimate(res, std::move(shared));
    return;
  }

  Result<types::AIEstimation> estimate =
      ai.EstimateCalories(req.cancelled, body.Description, body.Type);
  if (!estimate) {
    base::Log("AI estimation error: " + estimate.error().message);
    writeError(res, 500, "failed to estimate calories: " + estimate.error().message);
    return;
  }

  types::AddEntryResponse reply;
  if (estimate->Items.empty()) {
    writeJSON(res, 201, reply);
    return;
  }
  // Macros that the request gives replace the model's for the one item of
  // an estimate; an estimate of several items keeps its own.
  if (estimate->Items.size() == 1) {
    types::Macros& own = estimate->Items.front().Nutrients;
    const types::Macros& given = body.Nutrients;
    if (given.ProteinG) own.ProteinG = given.ProteinG;
    if (given.CarbsG) own.CarbsG = given.CarbsG;
    if (given.FatG) own.FatG = given.FatG;
  }
  std::vector<types::Entry> entries;
  for (const types::AIEstimationItem& item : estimate->Items) {
    types::Entry entry = shared;
    entry.Description = describe(item);
    entry.Kcal = item.Kcal;
    // Energy burned has no macros, whatever the reply says.
    if (body.Type == types::kFood) entry.Nutrients = item.Nutrients;
    entries.push_back(std::move(entry));
  }
  storeEntries(res, ai::ProductsToRemember(*estimate, body.Type), std::move(entries));
}

void Handler::addWithoutEstimate(http::Response& res, types::Entry entry) {
  // The product memory learns a food logged with its own kcal as it learns
  // an estimated one: by name alone, stored when it is new.
  std::vector<types::Product> remember;
  if (entry.Type == types::kFood) {
    types::Product& product = remember.emplace_back();
    product.Name = entry.Description;
    product.ServingSize = 1;
    product.ServingUnit = "serving";
    product.KcalPerServing = entry.Kcal;
    product.Nutrients = entry.Nutrients;
    product.Source = "manual";
  }
  storeEntries(res, remember, {std::move(entry)});
}

// Nothing is acknowledged before the add's one commit. Entries stored for
// earlier items stay when a later one fails, and the failure is the reply.
void Handler::storeEntries(http::Response& res, const std::vector<types::Product>& remember,
                           std::vector<types::Entry> entries) {
  Result<db::DB::Added> added = db.AddEntries(remember, std::move(entries));
  if (!added) {
    writeError(res, 500, added.error().message);
    return;
  }
  if (!added->Failure.ok()) {
    writeError(res, 500, added->Failure.message());
    return;
  }
  types::AddEntryResponse reply;
  reply.Entries = std::move(added->Entries);
  writeJSON(res, 201, reply);
}

void Handler::handleAddEntries(const http::Request& req, http::Response& res) {
  constexpr std::size_t kMaxBatch = 200;
  std::vector<types::AddEntryRequest> bodies;
  if (!types::ReadJSON(req.body, &bodies)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (bodies.empty() || bodies.size() > kMaxBatch) {
    writeError(res, 400, "between 1 and 200 entries");
    return;
  }
  // Every entry is judged before any is stored, by the checks of a single
  // add with its kcal given; the first failure names its place from 1.
  std::vector<types::Entry> entries;
  entries.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    types::AddEntryRequest& body = bodies[i];
    if (body.Type.empty()) body.Type = types::kFood;
    std::string error = entryFieldError(addedFields(body, true));
    if (error.empty() && !body.Kcal) error = "kcal is required";
    if (!error.empty()) {
      writeError(res, 400, "entry " + std::to_string(i + 1) + ": " + error);
      return;
    }
    types::Entry& entry = entries.emplace_back();
    entry.Type = std::move(body.Type);
    entry.Description = std::move(body.Description);
    entry.Kcal = *body.Kcal;
    entry.Date = body.Date.value_or("");
    entry.Time = body.Time.value_or("");
    entry.Nutrients = body.Nutrients;
  }
  Result<std::vector<types::Entry>> stored = db.AddEntryBatch(std::move(entries));
  if (!stored) {
    writeError(res, 500, stored.error().message);
    return;
  }
  writeJSON(res, 201, *stored);
}

void Handler::handleUpdateEntry(const http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!ParseID(req.PathValue("id"), &id)) {
    writeError(res, 400, "invalid entry id");
    return;
  }
  types::EntryChange change;
  if (!types::ReadJSON(req.body, &change)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (!change.Description && !change.Kcal && !change.Type && !change.Date && !change.Time &&
      !change.ChangesMacros()) {
    writeError(res, 400, "nothing to change");
    return;
  }
  if (std::string error = entryFieldError(change); !error.empty()) {
    writeError(res, 400, error);
    return;
  }
  Result<types::Entry> updated = db.UpdateEntry(id, change);
  if (!updated) {
    writeStoreError(res, updated.error(), "entry not found");
    return;
  }
  writeJSON(res, 200, *updated);
}

void Handler::handleDeleteEntry(const http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!ParseID(req.PathValue("id"), &id)) {
    writeError(res, 400, "invalid entry id");
    return;
  }
  if (Status s = db.DeleteEntry(id); !s) {
    writeError(res, 500, s.message());
    return;
  }
  writeStatus(res, 200, "deleted");
}

void Handler::handleAutocomplete(const http::Request& req, http::Response& res) {
  const std::string query = req.QueryValue("q");
  // Bytes, not characters: one letter outside ASCII is already long enough.
  if (query.size() < 2) {
    writeJSON(res, 200, std::vector<types::AutocompleteResult>{});
    return;
  }
  Result<db::DB::View<std::vector<types::AutocompleteResult>>> found =
      db.SuggestionsView(query, readWait(req));
  if (!found) {
    writeReadError(res, found.error());
    return;
  }
  // The reply is made of the view alone.
  if (writeKept(res, **found, db::ReplyTag{})) return;
  writeKeeping(res, **found, db::ReplyTag{}, (*found)->value);
}

}  // namespace tallowen::api
