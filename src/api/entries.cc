#include <charconv>
#include <cstdint>
#include <string>

#include "api/handlers.h"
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

// A signed 64-bit decimal: an optional sign, then digits only, in range.
bool parseID(std::string_view text, std::int64_t* out) {
  // from_chars takes a minus sign but no plus sign, blanks or base prefix.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

void Handler::handleAddEntry(const http::Request& req, http::Response& res) {
  types::AddEntryRequest body;
  if (!types::ReadJSON(req.body, &body)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (body.Description.empty()) {
    writeError(res, 400, "description is required");
    return;
  }
  if (body.Type.empty()) body.Type = types::kFood;

  Result<types::AIEstimation> estimate =
      ai.EstimateCalories(req.cancelled, body.Description, body.Type);
  if (!estimate) {
    base::Log("AI estimation error: " + estimate.error().message);
    writeError(res, 500, "failed to estimate calories: " + estimate.error().message);
    return;
  }

  types::AddEntryResponse reply;
  if (!estimate->Items.empty()) reply.Entries.emplace();
  for (const types::AIEstimationItem& item : estimate->Items) {
    types::Entry entry;
    entry.Type = body.Type;
    entry.Description = describe(item);
    entry.Kcal = item.Kcal;
    // Entries stored for earlier items stay; the first failure ends the add.
    Result<types::Entry> stored = db.AddEntry(std::move(entry));
    if (!stored) {
      writeError(res, 500, stored.error().message);
      return;
    }
    reply.Entries->push_back(std::move(*stored));
  }
  writeJSON(res, 201, reply);
}

void Handler::handleDeleteEntry(const http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!parseID(req.PathValue("id"), &id)) {
    writeError(res, 400, "invalid entry id");
    return;
  }
  if (Status s = db.DeleteEntry(id); !s) {
    writeError(res, 500, s.message());
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String("deleted");
  w.EndObject();
  writeEncoded(res, 200, std::move(w).Finish());
}

void Handler::handleAutocomplete(const http::Request& req, http::Response& res) {
  const std::string query = req.QueryValue("q");
  // Bytes, not characters: one letter outside ASCII is already long enough.
  if (query.size() < 2) {
    writeJSON(res, 200, std::vector<types::AutocompleteResult>{});
    return;
  }
  Result<std::vector<types::AutocompleteResult>> found = db.SearchProducts(query);
  if (!found) {
    writeError(res, 500, found.error().message);
    return;
  }
  writeJSON(res, 200, *found);
}

}  // namespace tallowen::api
