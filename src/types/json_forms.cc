/*
 * Writes records as JSON through a streaming writer and reads request bodies and model replies
 * back into records. On the way out, each WriteJSON overload opens an object and emits its keys
 * one by one, so the order of the statements is the order of the output, and nested records go
 * through their own overloads. On the way in, a function for each record pairs key names with
 * pointers to its fields, and the JSON reader fills the fields through that table. The table
 * points into a temporary record, which replaces the caller's only after the whole read succeeded.
 */
#include "types/json_forms.h"

#include <utility>

#include "json/reader.h"

namespace tallowen::types {
namespace {

// The macros that are known, each under its key; nothing for the unknown.
void writeMacros(json::Writer& w, const Macros& m) {
  // The macros go into the object that the caller has open, as keys beside its own and not as a
  // nested object, so the call must come before EndObject.
  const std::pair<const char*, const std::optional<double>*> keys[] = {
      {"protein_g", &m.ProteinG}, {"carbs_g", &m.CarbsG}, {"fat_g", &m.FatG}};
  for (const auto& [key, value] : keys) {
    // This tests whether the value is known, not its size: a known 0 g is written as 0, and an
    // unknown macro gets no key at all.
    if (!*value) continue;
    w.Key(key);
    w.Double(**value);
  }
}

// A stored stamp, or null for one that could not be read.
void writeStamp(json::Writer& w, const std::optional<Timestamp>& at) {
  if (at) {
    w.Time(*at);
  } else {
    // The caller has already written the key, so some value must follow it here.
    w.Null();
  }
}

}  // namespace

void WriteJSON(json::Writer& w, const Config& v) {
  w.BeginObject();
  w.Key("current_weight_kg");
  w.Double(v.CurrentWeightKg);
  w.Key("target_weight_kg");
  w.Double(v.TargetWeightKg);
  w.Key("height_cm");
  w.Int(v.HeightCm);
  w.Key("age");
  w.Int(v.Age);
  w.Key("sex");
  w.String(v.Sex);
  w.Key("activity_level");
  w.String(v.ActivityLevel);
  w.Key("weekly_loss_kg");
  w.Double(v.WeeklyLossKg);
  w.Key("listen_addr");
  w.String(v.ListenAddr);
  w.Key("has_api_key");
  // The flag is copied as it stands and not worked out from the key: a Config that nobody set it
  // on writes false even when it holds a key.
  w.Bool(v.HasAPIKey);
  w.Key("protein_g_per_kg");
  w.Double(v.ProteinGPerKg);
  w.Key("target_from");
  w.String(v.TargetFrom);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Entry& v) {
  w.BeginObject();
  w.Key("id");
  w.Int(v.ID);
  w.Key("date");
  w.String(v.Date);
  w.Key("time");
  w.String(v.Time);
  w.Key("type");
  w.String(v.Type);
  w.Key("description");
  w.String(v.Description);
  w.Key("kcal");
  w.Int(v.Kcal);
  w.Key("created_at");
  writeStamp(w, v.CreatedAt);
  writeMacros(w, v.Nutrients);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DailySummary& v) {
  w.BeginObject();
  w.Key("date");
  w.String(v.Date);
  w.Key("total_consumed");
  w.Int(v.TotalConsumed);
  w.Key("total_burned");
  w.Int(v.TotalBurned);
  w.Key("target_kcal");
  w.Int(v.TargetKcal);
  w.Key("net_kcal");
  w.Int(v.NetKcal);
  writeMacros(w, v.Nutrients);
  // Presence decides again, so a target of 0 is written as 0.
  if (v.ProteinTargetG) {
    w.Key("protein_target_g");
    w.Int(*v.ProteinTargetG);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const WeighIn& v) {
  w.BeginObject();
  w.Key("id");
  w.Int(v.ID);
  w.Key("date");
  w.String(v.Date);
  w.Key("weight_kg");
  w.Double(v.WeightKg);
  w.Key("created_at");
  writeStamp(w, v.CreatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Product& v) {
  w.BeginObject();
  w.Key("id");
  w.Int(v.ID);
  w.Key("name");
  w.String(v.Name);
  w.Key("brand");
  w.String(v.Brand);
  w.Key("serving_size");
  w.Double(v.ServingSize);
  w.Key("serving_unit");
  w.String(v.ServingUnit);
  w.Key("kcal_per_serving");
  w.Int(v.KcalPerServing);
  w.Key("source");
  w.String(v.Source);
  w.Key("created_at");
  w.Time(v.CreatedAt);
  w.Key("last_used");
  w.Time(v.LastUsed);
  writeMacros(w, v.Nutrients);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AutocompleteResult& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("brand");
  w.String(v.Brand);
  w.Key("kcal_per_serving");
  w.Int(v.KcalPerServing);
  w.Key("serving_size");
  w.Double(v.ServingSize);
  w.Key("serving_unit");
  w.String(v.ServingUnit);
  writeMacros(w, v.Nutrients);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AIEstimationItem& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("brand");
  w.String(v.Brand);
  w.Key("kcal");
  w.Int(v.Kcal);
  w.Key("serving_size");
  w.Double(v.ServingSize);
  w.Key("serving_unit");
  w.String(v.ServingUnit);
  writeMacros(w, v.Nutrients);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AIEstimation& v) {
  w.BeginObject();
  w.Key("items");
  // An empty list comes out as [] and not as null.
  WriteJSON(w, v.Items);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const TodayResponse& v) {
  w.BeginObject();
  w.Key("date");
  w.String(v.Date);
  w.Key("entries");
  WriteJSON(w, v.Entries);
  w.Key("summary");
  // The summary carries a target_kcal of its own, from Summary.TargetKcal; the key of the same
  // name below comes from the response's field, and nothing here compares the two.
  WriteJSON(w, v.Summary);
  w.Key("target_kcal");
  w.Int(v.TargetKcal);
  w.Key("deficit");
  w.Int(v.Deficit);
  w.Key("weight");
  w.Double(v.Weight);
  w.Key("config");
  WriteJSON(w, v.Config);
  // Three outcomes: no value leaves the key out, while false and true are both written.
  if (v.TargetMeasured) {
    w.Key("target_measured");
    w.Bool(*v.TargetMeasured);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AddEntryResponse& v) {
  w.BeginObject();
  w.Key("entries");
  // No value gives null, which a client can tell from the [] of an empty list.
  if (v.Entries) {
    WriteJSON(w, *v.Entries);
  } else {
    w.Null();
  }
  w.EndObject();
}

namespace {

// Decodes into a fresh record, so that a failed read leaves `out` as it was.
template <class T>
Status readInto(std::string_view text, T* out, bool whole, json::Fields (*fieldsOf)(T*)) {
  // It starts from the type's initial values, so a key that the text lacks ends as that default
  // and not as what `out` held before.
  T fresh;
  // The table holds addresses inside `fresh`, so the record has to stay in place until the read is
  // over; it is moved out only afterwards.
  const json::Fields fields = fieldsOf(&fresh);
  // Text after the value makes the difference: `{} x` is accepted when `whole` is false and fails
  // when it is true.
  Status s = whole ? json::ReadWholeText(text, fields) : json::ReadFirstValue(text, fields);
  if (!s) return s;
  *out = std::move(fresh);
  return Status::Ok();
}

// The table is also the list of what a client may change: listen_addr and has_api_key are written
// by Config but not named here, so a body that sends them back has them ignored.
json::Fields settingsFields(SettingsRequest* r) {
  return {{"current_weight_kg", &r->CurrentWeightKg}, {"target_weight_kg", &r->TargetWeightKg},
          {"height_cm", &r->HeightCm},                {"age", &r->Age},
          {"sex", &r->Sex},                           {"activity_level", &r->ActivityLevel},
          {"weekly_loss_kg", &r->WeeklyLossKg},       {"anthropic_api_key", &r->AnthropicAPIKey},
          {"protein_g_per_kg", &r->ProteinGPerKg},
          {"target_from", &r->TargetFrom}};
}

// A kcal of null is refused rather than read as absent: with a kcal the
// entry is stored without an estimate, and null gives it no count.
json::Fields addEntryFields(AddEntryRequest* r) {
  return {{"type", &r->Type},
          {"description", &r->Description},
          {"kcal", &r->Kcal, false},
          {"date", &r->Date},
          {"time", &r->Time},
          {"protein_g", &r->Nutrients.ProteinG},
          {"carbs_g", &r->Nutrients.CarbsG},
          {"fat_g", &r->Nutrients.FatG}};
}

// A macro of null removes the entry's value.
json::Fields entryChangeFields(EntryChange* r) {
  // These macros are optionals within optionals, which keeps three cases apart: without "fat_g"
  // FatG has no value, with null it holds an empty optional, and with 20 it holds 20.
  return {{"description", &r->Description},
          {"kcal", &r->Kcal, false},
          {"type", &r->Type},
          {"date", &r->Date},
          {"time", &r->Time},
          {"protein_g", &r->ProteinG},
          {"carbs_g", &r->CarbsG},
          {"fat_g", &r->FatG}};
}

json::Fields weighInFields(WeighInRequest* r) {
  return {{"weight_kg", &r->WeightKg}, {"date", &r->Date}};
}

// The keys are those of weighInFields, but the weight is an optional here, so a missing weight
// stays distinct from a weight of 0.
json::Fields weighInChangeFields(WeighInChange* r) {
  return {{"weight_kg", &r->WeightKg}, {"date", &r->Date}};
}

// Describes one list element, both for a model reply and for the "previous" list of a request, so
// a change here alters both. A null kcal is not refused as it is in the entry forms; it leaves 0.
json::Fields itemFields(AIEstimationItem* item) {
  return {{"name", &item->Name},
          {"brand", &item->Brand},
          {"kcal", &item->Kcal},
          {"serving_size", &item->ServingSize},
          {"serving_unit", &item->ServingUnit},
          {"protein_g", &item->Nutrients.ProteinG},
          {"carbs_g", &item->Nutrients.CarbsG},
          {"fat_g", &item->Nutrients.FatG}};
}

json::Fields estimationFields(AIEstimation* e) {
  // ListOf takes the function and not a finished table, since a table needs the address of an item
  // that does not exist yet.
  return {{"items", json::ListOf(&e->Items, itemFields)}};
}

json::Fields imageFields(EstimateImage* image) {
  return {{"media_type", &image->MediaType}, {"data", &image->Data}};
}

// The image is created inside the lambda, so Image stays without a value unless the reader asks
// for its fields; this is how a request without an image is told from one with an empty image.
json::Fields estimateFields(EstimateRequest* r) {
  return {{"type", &r->Type},
          {"description", &r->Description},
          {"image", json::ObjectOf{[r] { return imageFields(&r->Image.emplace()); }}},
          {"correction", &r->Correction},
          {"previous", json::ListOf(&r->Previous, itemFields)}};
}

}  // namespace

Status ReadJSON(std::string_view body, SettingsRequest* out) {
  return readInto(body, out, false, settingsFields);
}

Status ReadJSON(std::string_view body, AddEntryRequest* out) {
  return readInto(body, out, false, addEntryFields);
}

Status ReadJSON(std::string_view body, std::vector<AddEntryRequest>* out) {
  // The outermost value is an array and not an object, so readInto does not fit; the separate list
  // keeps the same promise, and one bad element leaves `out` unchanged.
  std::vector<AddEntryRequest> fresh;
  if (Status s = json::ReadFirstList(body, json::ListOf(&fresh, addEntryFields)); !s) return s;
  *out = std::move(fresh);
  return Status::Ok();
}

Status ReadJSON(std::string_view body, EntryChange* out) {
  return readInto(body, out, false, entryChangeFields);
}

Status ReadJSON(std::string_view body, WeighInRequest* out) {
  return readInto(body, out, false, weighInFields);
}

Status ReadJSON(std::string_view body, WeighInChange* out) {
  return readInto(body, out, false, weighInChangeFields);
}

Status ReadJSON(std::string_view body, EstimateRequest* out) {
  return readInto(body, out, false, estimateFields);
}

Status ParseAIEstimation(std::string_view text, AIEstimation* out) {
  return readInto(text, out, true, estimationFields);
}

}  // namespace tallowen::types
