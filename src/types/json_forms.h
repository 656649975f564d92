#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/writer.h"
#include "types/types.h"

// The JSON forms of the records: every key, in order, in one place.
namespace tallowen::types {

// Writing. Every field is always written, but for the macros (protein_g,
// carbs_g, fat_g after the other keys) and a summary's protein_target_g,
// which are written only when known; Config never writes the key.
void WriteJSON(json::Writer& w, const Config& v);
void WriteJSON(json::Writer& w, const Entry& v);
void WriteJSON(json::Writer& w, const DailySummary& v);
void WriteJSON(json::Writer& w, const WeighIn& v);
void WriteJSON(json::Writer& w, const Product& v);
void WriteJSON(json::Writer& w, const AutocompleteResult& v);
void WriteJSON(json::Writer& w, const AIEstimationItem& v);
void WriteJSON(json::Writer& w, const AIEstimation& v);
void WriteJSON(json::Writer& w, const TodayResponse& v);
void WriteJSON(json::Writer& w, const AddEntryResponse& v);

template <class T>
void WriteJSON(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJSON(w, item);
  w.EndArray();
}

// Reading request bodies: one JSON value from the start of the body, the rest
// unread; keys matched exactly, else without regard to case; unknown keys
// ignored; null leaves a field as it was. An empty body, malformed JSON, a
// wrong kind, a fraction or exponent for a whole-number field, or a number
// out of range fails the whole read and leaves `out` untouched.
Status ReadJSON(std::string_view body, SettingsRequest* out);
// The two entry forms refuse a null "kcal" as a value of the wrong kind.
Status ReadJSON(std::string_view body, AddEntryRequest* out);
// An array of entry forms, as one value at the start of the body; anything
// but an array fails.
Status ReadJSON(std::string_view body, std::vector<AddEntryRequest>* out);
// A macro of null is a value that removes the entry's macro.
Status ReadJSON(std::string_view body, EntryChange* out);
Status ReadJSON(std::string_view body, WeighInRequest* out);
// "image" must be an object; "previous" a list of items in the model's form.
Status ReadJSON(std::string_view body, EstimateRequest* out);
Status ReadJSON(std::string_view body, WeighInChange* out);

// Decodes a model reply: the whole text must be one JSON value with only
// white space around it. Keys as above; a missing or null key leaves a field
// zero; `kcal` must be a whole JSON number within 64 bits; `serving_size`
// any number; texts JSON strings; any other kind fails. The error message is
// the reader's own description.
Status ParseAIEstimation(std::string_view text, AIEstimation* out);

}  // namespace tallowen::types
