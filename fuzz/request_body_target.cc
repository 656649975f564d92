/*
 * Reads one input as the body of three kinds of request in turn and returns the first broken
 * property. The template check does the work for all three, and the overloads of same, sentinel
 * and write supply what differs by type. A record starts out filled with sentinel values, so a
 * failed read can be shown to have written nothing. After a good read, the body is read again with
 * extra bytes behind it, and the record is written as JSON and read back.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/targets.h"
#include "json/writer.h"
#include "types/json_forms.h"
#include "types/types.h"

namespace tallowen::fuzz {
namespace {

using types::AddEntryRequest;
using types::SettingsRequest;
using types::WeighInRequest;

bool same(const SettingsRequest& a, const SettingsRequest& b) {
  // An unset optional equals only another unset one, so a missing number and a 0 count as
  // different. Doubles are compared exactly: writing and reading must lose no digit.
  return a.CurrentWeightKg == b.CurrentWeightKg && a.TargetWeightKg == b.TargetWeightKg &&
         a.HeightCm == b.HeightCm && a.Age == b.Age && a.Sex == b.Sex &&
         a.ActivityLevel == b.ActivityLevel && a.WeeklyLossKg == b.WeeklyLossKg &&
         a.AnthropicAPIKey == b.AnthropicAPIKey;
}
bool same(const AddEntryRequest& a, const AddEntryRequest& b) {
  return a.Type == b.Type && a.Description == b.Description && a.Kcal == b.Kcal &&
         a.Date == b.Date && a.Time == b.Time;
}
bool same(const WeighInRequest& a, const WeighInRequest& b) {
  return a.WeightKg == b.WeightKg && a.Date == b.Date;
}

// Records that no JSON body of this program's forms would decode to, so
// that any write into them shows.
SettingsRequest sentinel(SettingsRequest*) {
  // The pointer parameter is never read. It only selects the overload, which a return type alone
  // cannot do.
  SettingsRequest r;
  r.CurrentWeightKg = -1.5;
  r.Age = -7;
  r.Sex = "sentinel";
  return r;
}
AddEntryRequest sentinel(AddEntryRequest*) {
  // The values are positional, so they depend on the order in which the record declares its
  // fields.
  return {"sentinel", "sentinel", -7, "sentinel", "sentinel"};
}
WeighInRequest sentinel(WeighInRequest*) { return {-1.5, "sentinel"}; }

// An unset value writes neither key nor value, so it is absent from the text when the record is
// read back.
void put(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}
void put(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  if (!v) return;
  w.Key(key);
  w.Int(*v);
}
void put(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.Key(key);
  w.String(*v);
}

// The record as the page would send it.
void write(json::Writer& w, const SettingsRequest& r) {
  put(w, "current_weight_kg", r.CurrentWeightKg);
  put(w, "target_weight_kg", r.TargetWeightKg);
  put(w, "height_cm", r.HeightCm);
  put(w, "age", r.Age);
  put(w, "sex", r.Sex);
  put(w, "activity_level", r.ActivityLevel);
  put(w, "weekly_loss_kg", r.WeeklyLossKg);
  put(w, "anthropic_api_key", r.AnthropicAPIKey);
}
void write(json::Writer& w, const AddEntryRequest& r) {
  // These two are plain strings without an unset state, so they are written even when empty.
  w.Key("type");
  w.String(r.Type);
  w.Key("description");
  w.String(r.Description);
  put(w, "kcal", r.Kcal);
  put(w, "date", r.Date);
  put(w, "time", r.Time);
}
void write(json::Writer& w, const WeighInRequest& r) {
  w.Key("weight_kg");
  w.Double(r.WeightKg);
  put(w, "date", r.Date);
}

template <class T>
std::string check(std::string_view data, const char* name) {
  const std::string who = std::string(name) + ": ";
  T record = sentinel(static_cast<T*>(nullptr));
  const Status s = types::ReadJSON(data, &record);
  if (!s) {
    // A read that stores fields as it goes would show here: a body that gives age 30 and then
    // breaks off must still leave -7.
    if (!same(record, sentinel(static_cast<T*>(nullptr)))) {
      return who + "a failed read changed the record";
    }
    if (s.message().rfind("json: ", 0) != 0) return who + "unexpected message: " + s.message();
    return "";
  }

  // Only the first value is read, so bytes after it change nothing.
  T again = sentinel(static_cast<T*>(nullptr));
  // The added bytes are a syntax error to a reader that goes on. They begin with "}", which cannot
  // extend a number or a word that ends the body.
  const std::string longer = std::string(data) + "}]\"x";
  if (!types::ReadJSON(longer, &again)) return who + "trailing bytes made a good body fail";
  if (!same(again, record)) return who + "trailing bytes changed the record";

  json::Writer w;
  w.BeginObject();
  write(w, record);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  if (!text) return who + "the record cannot be written: " + text.error().message;
  // This one starts from the defaults, not the sentinel: fields missing from the text are then
  // unset whether or not the read clears them.
  T back;
  if (Status r = types::ReadJSON(*text, &back); !r) {
    return who + "written record does not read back: " + r.message() + " in " + *text;
  }
  if (!same(back, record)) return who + "written record reads back different: " + *text;
  return "";
}

}  // namespace

std::string RequestBody(std::string_view data) {
  // Each type gets the same bytes, and a body refused by one type still goes on to the next, since
  // a refusal returns "".
  if (std::string f = check<SettingsRequest>(data, "settings"); !f.empty()) return f;
  if (std::string f = check<AddEntryRequest>(data, "entry"); !f.empty()) return f;
  return check<WeighInRequest>(data, "weigh-in");
}

}  // namespace tallowen::fuzz
