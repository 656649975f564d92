/*
 * Pins the JSON text of the tallowen types in both directions. Writing goes through Encode, whose
 * output is compared character for character, so key order and number format are part of the
 * contract. Reading goes through ReadJSON for request bodies and ParseAIEstimation for model
 * replies; both ignore the case of keys, but the first accepts text after the value and the second
 * rejects it. Tables of cases drive the larger tests, and each test builds its own records, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "types/json_forms.h"

namespace tallowen::types {
namespace {

using namespace std::chrono;
using base::SysNanos;

// Finish is called on an rvalue, so the writer is spent afterwards. A failure comes back as text
// starting with "error: ", which lets a test compare success and failure in the same way.
template <class T>
std::string Encode(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  Result<std::string> r = std::move(w).Finish();
  return r.ok() ? *r : "error: " + r.error().message;
}

// The second member is the offset from UTC in seconds; 0 makes the encoder end the time with Z.
Timestamp UTC(sys_seconds t) { return Timestamp{SysNanos(t), 0}; }

const sys_days kDay = March / 14 / 2025;

Config Defaults() { return Config{}; }

TEST(TypesJsonTest, RecordForms) {
  // The date and time texts are stored apart from the timestamp: "08:05" is written as it stands
  // while the instant 07:05:31 appears as 07:05:31Z.
  Entry entry{12, "2025-03-14", "08:05", kFood, "Banana", 105,
              UTC(kDay + 7h + 5min + 31s)};
  DailySummary summary{"2025-03-14", 1850, 350, 2100, 1500};
  WeighIn weighIn{3, "2025-03-14", 79.4, UTC(kDay + 6h + 45min + 12s)};
  AutocompleteResult suggestion{"Snickers Bar", "Mars", 250, 52, "g"};
  // The instant is kept in UTC and shifted only for output: 17:22:05.5 with offset 3600 is written
  // as 18:22:05.5+01:00. The 500ms shrink to ".5", without trailing zeros.
  Product product{7, "Snickers Bar", "Mars", 52, "g", 250, "ai",
                  UTC(kDay + 6h), Timestamp{SysNanos(kDay + 17h + 22min + 5s + 500ms), 3600}};
  // The braces nest as record, list of items, item.
  AIEstimation estimation{{{"Banana", "", 105, 1, "piece"}}};
  Config withKey = Defaults();
  // This text must not show up in the output; the expected JSON differs from the defaults only in
  // has_api_key being true.
  withKey.AnthropicAPIKey = "sk-secret";
  withKey.HasAPIKey = true;

  // Whole floating-point values are written without a fraction, so the weight is 80 and not 80.0.
  const std::string defaultsJSON =
      R"({"current_weight_kg":80,"target_weight_kg":70,"height_cm":175,"age":30,)"
      R"("sex":"male","activity_level":"moderate","weekly_loss_kg":0.5,)"
      R"("listen_addr":":8080","has_api_key":false,"protein_g_per_kg":1.6})";
  const std::string entryJSON =
      R"({"id":12,"date":"2025-03-14","time":"08:05","type":"food","description":"Banana",)"
      R"("kcal":105,"created_at":"2025-03-14T07:05:31Z"})";
  const std::string summaryJSON =
      R"({"date":"2025-03-14","total_consumed":1850,"total_burned":350,"target_kcal":2100,"net_kcal":1500})";

  // The deficit is written as stored, not worked out: 550 comes back although target less net
  // would be 2100 - 1500 = 600.
  TodayResponse today{"2025-03-14", {entry}, summary, 2100, 550, 79.4, Defaults()};
  // With no entries the list must still be written as [], unlike a default AddEntryResponse, whose
  // entries are null. The default summary is written in full with zeros and an empty date.
  TodayResponse empty{"2025-03-15", {}, DailySummary{}, 0, 0, 80, Defaults()};

  struct Case {
    const char* name;
    std::string got, want;
  };
  // Every Encode call runs while this table is built, before the loop sets a trace, so a crash in
  // encoding is not labelled with a case name.
  const Case cases[] = {
      {"config defaults", Encode(Defaults()), defaultsJSON},
      {"config never holds the key",
       Encode(withKey),
       R"({"current_weight_kg":80,"target_weight_kg":70,"height_cm":175,"age":30,)"
       R"("sex":"male","activity_level":"moderate","weekly_loss_kg":0.5,)"
       R"("listen_addr":":8080","has_api_key":true,"protein_g_per_kg":1.6})"},
      {"entry", Encode(entry), entryJSON},
      {"daily summary", Encode(summary), summaryJSON},
      {"weigh-in", Encode(weighIn),
       R"({"id":3,"date":"2025-03-14","weight_kg":79.4,"created_at":"2025-03-14T06:45:12Z"})"},
      {"suggestion", Encode(suggestion),
       R"({"name":"Snickers Bar","brand":"Mars","kcal_per_serving":250,"serving_size":52,"serving_unit":"g"})"},
      {"product", Encode(product),
       R"({"id":7,"name":"Snickers Bar","brand":"Mars","serving_size":52,"serving_unit":"g",)"
       R"("kcal_per_serving":250,"source":"ai","created_at":"2025-03-14T06:00:00Z",)"
       R"("last_used":"2025-03-14T18:22:05.5+01:00"})"},
      {"estimation", Encode(estimation),
       R"({"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece"}]})"},
      {"day view", Encode(today),
       R"({"date":"2025-03-14","entries":[)" + entryJSON + R"(],"summary":)" + summaryJSON +
           R"(,"target_kcal":2100,"deficit":550,"weight":79.4,"config":)" + defaultsJSON + "}"},
      {"day view without entries", Encode(empty),
       R"({"date":"2025-03-15","entries":[],"summary":{"date":"","total_consumed":0,)"
       R"("total_burned":0,"target_kcal":0,"net_kcal":0},"target_kcal":0,"deficit":0,)"
       R"("weight":80,"config":)" + defaultsJSON + "}"},
      {"add reply without items", Encode(AddEntryResponse{}), R"({"entries":null})"},
      {"add reply", Encode(AddEntryResponse{std::vector<Entry>{entry}}),
       R"({"entries":[)" + entryJSON + "]}"},
      {"list of summaries", Encode(std::vector<DailySummary>{summary, summary}),
       "[" + summaryJSON + "," + summaryJSON + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// JSON has no form for NaN. The bad number sits in the nested config, after other keys of the
// reply, yet the result must be the error alone and no partial text.
TEST(TypesJsonTest, NaNWeightFailsTheReply) {
  Config cfg = Defaults();
  cfg.CurrentWeightKg = std::nan("");
  EXPECT_EQ(Encode(TodayResponse{"2025-03-14", {}, {}, 0, 0, 80, cfg}),
            "error: json: unsupported value: NaN");
}

// The want member is compared only when ok is true; failing cases leave it at its default.
struct SettingsCase {
  const char* body;
  bool ok;
  SettingsRequest want;
};

// Sets one field and leaves the rest as a new request has them, so a comparison also shows that no
// other field was touched.
SettingsRequest Age(std::int64_t v) {
  SettingsRequest r;
  r.Age = v;
  return r;
}

// Weights accept numbers that age refuses: -1e2 reads as -100, and a 30-digit integer is rounded
// to the nearest double.
SettingsRequest Weight(double v) {
  SettingsRequest r;
  r.CurrentWeightKg = v;
  return r;
}

// Doubles are compared exactly, without tolerance, so a number must be read to the very same
// double as the literal in the test.
void ExpectSame(const SettingsRequest& got, const SettingsRequest& want) {
  EXPECT_EQ(got.CurrentWeightKg, want.CurrentWeightKg);
  EXPECT_EQ(got.TargetWeightKg, want.TargetWeightKg);
  EXPECT_EQ(got.HeightCm, want.HeightCm);
  EXPECT_EQ(got.Age, want.Age);
  EXPECT_EQ(got.Sex, want.Sex);
  EXPECT_EQ(got.ActivityLevel, want.ActivityLevel);
  EXPECT_EQ(got.WeeklyLossKg, want.WeeklyLossKg);
  EXPECT_EQ(got.AnthropicAPIKey, want.AnthropicAPIKey);
}

TEST(TypesJsonTest, RequestBodyConvention) {
  SettingsRequest all;
  all.CurrentWeightKg = 72.5;
  all.TargetWeightKg = 65;
  all.HeightCm = 180;
  all.Age = 41;
  all.Sex = "female";
  all.ActivityLevel = "light";
  all.WeeklyLossKg = 0.25;
  all.AnthropicAPIKey = "";
  SettingsRequest sexOnly;
  sexOnly.Sex = "f\xC3\xA9male";

  // Empty objects, null and null fields change nothing. When a key repeats in any case, the last
  // one wins: "Age":1 then "age":41 gives 41. Reading stops after the first value, so
  // {"age":41}{"age":42} gives 41. Age must be written as a plain integer within 64 bits, so 30.0
  // and 1e2 fail. The lowest value is spelled as -9223372036854775807 - 1 because
  // 9223372036854775808 does not fit a signed 64-bit literal.
  const SettingsCase cases[] = {
      {"{}", true, {}},
      {"null", true, {}},
      {R"({"current_weight_kg":72.5,"target_weight_kg":65,"height_cm":180,"age":41,)"
       R"("sex":"female","activity_level":"light","weekly_loss_kg":0.25,"anthropic_api_key":""})",
       true, all},
      {R"({"AGE":41})", true, Age(41)},
      {R"({"Age":1,"age":41})", true, Age(41)},
      {R"({"age":41,"AGE":1})", true, Age(1)},
      {R"({"extra":[1,{"age":2}],"age":41,"listen_addr":"x","has_api_key":true})", true, Age(41)},
      {R"({"age":41} trailing text)", true, Age(41)},
      {R"({"age":41}{"age":42})", true, Age(41)},
      {R"(  {"age":41}])", true, Age(41)},
      {R"({"age":null,"sex":null,"current_weight_kg":null})", true, {}},
      {R"({"sex":"f\u00e9male"})", true, sexOnly},
      {R"({"age":0})", true, Age(0)},
      {R"({"age":-5})", true, Age(-5)},
      {R"({"age":9223372036854775807})", true, Age(9223372036854775807)},
      {R"({"age":-9223372036854775808})", true, Age(-9223372036854775807 - 1)},
      {R"({"current_weight_kg":80})", true, Weight(80)},
      {R"({"current_weight_kg":-1e2})", true, Weight(-100)},
      {R"({"current_weight_kg":123456789012345678901234567890})", true, Weight(1.2345678901234568e29)},
      {R"({"age":30.5})", false, {}},
      {R"({"age":30.0})", false, {}},
      {R"({"age":1e2})", false, {}},
      {R"({"age":"30"})", false, {}},
      {R"({"age":true})", false, {}},
      {R"({"age":9223372036854775808})", false, {}},
      {R"({"age":-9223372036854775809})", false, {}},
      {R"({"age":123456789012345678901234567890})", false, {}},
      {R"({"current_weight_kg":"80"})", false, {}},
      {R"({"current_weight_kg":1e400})", false, {}},
      {R"({"current_weight_kg":[]})", false, {}},
      {R"({"sex":5})", false, {}},
      {R"({"sex":{"a":1}})", false, {}},
      {R"({"sex":"female","height_cm":1.5})", false, {}},
      {"", false, {}},
      {"   \n", false, {}},
      {"{", false, {}},
      {R"({"age":})", false, {}},
      {R"({"age":41,})", false, {}},
      {"[]", false, {}},
      {"5", false, {}},
      {R"("text")", false, {}},
      {"true", false, {}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.body);
    SettingsRequest got;
    Status s = ReadJSON(c.body, &got);
    EXPECT_EQ(s.ok(), c.ok);
    if (s.ok()) {
      ExpectSame(got, c.want);
    }
  }
}

// Both readers must change their target only once the whole text has been accepted.
TEST(TypesJsonTest, FailedReadLeavesTheRecordAlone) {
  SettingsRequest r = Age(7);
  // Age and sex are valid and come before the bad height, so storing fields as they are read would
  // leave 41 here instead of 7.
  ASSERT_FALSE(ReadJSON(R"({"age":41,"sex":"female","height_cm":"x"})", &r).ok());
  ExpectSame(r, Age(7));

  AIEstimation e{{{"kept", "", 1, 0, ""}}};
  // The first item is good and the second fails on 1.5, so a list filled in place would already
  // have lost "kept".
  ASSERT_FALSE(ParseAIEstimation(R"({"items":[{"name":"a"},{"kcal":1.5}]})", &e).ok());
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].Name, "kept");
}

TEST(TypesJsonTest, EntryAndWeighInBodies) {
  struct Case {
    const char* body;
    bool ok;
    const char* type;
    const char* description;
  };
  // A missing or null type reads as empty text, and a description of two blanks is kept untrimmed.
  const Case entries[] = {
      {R"({"type":"exercise","description":"ran <5k>"})", true, "exercise", "ran <5k>"},
      {R"({"Description":"  "})", true, "", "  "},
      {R"({"type":null,"description":"x"})", true, "", "x"},
      {R"({"type":1,"description":"x"})", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const Case& c : entries) {
    SCOPED_TRACE(c.body);
    AddEntryRequest r;
    Status s = ReadJSON(c.body, &r);
    EXPECT_EQ(s.ok(), c.ok);
    if (s.ok()) {
      EXPECT_EQ(r.Type, c.type);
      EXPECT_EQ(r.Description, c.description);
    }
  }

  struct WeighCase {
    const char* body;
    bool ok;
    double want;
  };
  // Missing and null both give 0, so the field alone cannot tell them from a weight sent as 0.
  const WeighCase weighIns[] = {
      {R"({"weight_kg":72.4})", true, 72.4}, {R"({"WEIGHT_KG":72.4})", true, 72.4},
      {R"({"weight_kg":72})", true, 72},     {R"({"weight_kg":null})", true, 0},
      {"{}", true, 0},                       {R"({"weight_kg":"72.4"})", false, 0},
  };
  for (const WeighCase& c : weighIns) {
    SCOPED_TRACE(c.body);
    WeighInRequest r;
    Status s = ReadJSON(c.body, &r);
    EXPECT_EQ(s.ok(), c.ok);
    if (s.ok()) {
      EXPECT_EQ(r.WeightKg, c.want);
    }
  }
}

TEST(TypesJsonTest, ModelReplyDecoding) {
  // Expected by two cases: one sends an empty brand, the other omits it and writes the serving
  // size as 1.0, which is allowed there though kcal refuses 105.0.
  const AIEstimationItem banana{"Banana", "", 105, 1, "piece"};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<AIEstimationItem> want;
  };
  // The reply must be exactly one value with nothing but white space around it, so a code fence or
  // a second object fails. Null, no items key, null items and an empty list all succeed with zero
  // items. An empty object inside the list still counts as an item, with zeros and empty texts.
  // Negative kcal passes, since sign is not checked on reading.
  const Case cases[] = {
      {"full item",
       R"({"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece"}]})",
       true, {banana}},
      {"white space around",
       " \n\t{\"items\":[{\"name\":\"Banana\",\"kcal\":105,\"serving_size\":1.0,\"serving_unit\":\"piece\"}]}\r\n ",
       true, {banana}},
      {"keys in other case, extra keys ignored",
       R"({"Items":[{"NAME":"Snickers","Brand":"Mars","Kcal":250,"serving_SIZE":52,"serving_unit":"g","x":[1]}],"note":"hi"})",
       true, {{"Snickers", "Mars", 250, 52, "g"}}},
      {"missing and null keys stay zero", R"({"items":[{"name":"x","kcal":null},{}]})", true,
       {{"x", "", 0, 0, ""}, {}}},
      {"negative kcal", R"({"items":[{"kcal":-300}]})", true, {{"", "", -300, 0, ""}}},
      {"null text", "null", true, {}},
      {"no items key", "{}", true, {}},
      {"items null", R"({"items":null})", true, {}},
      {"items empty", R"({"items":[]})", true, {}},
      {"kcal with a fraction", R"({"items":[{"kcal":12.5}]})", false, {}},
      {"kcal written 105.0", R"({"items":[{"kcal":105.0}]})", false, {}},
      {"kcal with an exponent", R"({"items":[{"kcal":1e2}]})", false, {}},
      {"kcal as a text", R"({"items":[{"kcal":"105"}]})", false, {}},
      {"kcal beyond 64 bits", R"({"items":[{"kcal":9223372036854775808}]})", false, {}},
      {"name as a number", R"({"items":[{"name":5}]})", false, {}},
      {"serving size as a text", R"({"items":[{"serving_size":"52"}]})", false, {}},
      {"items an object", R"({"items":{"name":"x"}})", false, {}},
      {"trailing text", R"({"items":[]} and more)", false, {}},
      {"two values", "{}{}", false, {}},
      {"code fence left in", "```json\n{}\n```", false, {}},
      {"empty text", "", false, {}},
      {"an array", "[]", false, {}},
      {"a string", R"("items")", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AIEstimation got;
    Status s = ParseAIEstimation(c.text, &got);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.message());
    // A failed parse must explain itself with a message; its items are not looked at.
    if (!s.ok()) {
      EXPECT_FALSE(s.message().empty());
      continue;
    }
    // A wrong count ends the whole test, later cases included, which keeps the loop below from
    // indexing past the end of want.
    ASSERT_EQ(got.Items.size(), c.want.size());
    for (std::size_t i = 0; i < got.Items.size(); ++i) {
      EXPECT_EQ(got.Items[i].Name, c.want[i].Name);
      EXPECT_EQ(got.Items[i].Brand, c.want[i].Brand);
      EXPECT_EQ(got.Items[i].Kcal, c.want[i].Kcal);
      EXPECT_EQ(got.Items[i].ServingSize, c.want[i].ServingSize);
      EXPECT_EQ(got.Items[i].ServingUnit, c.want[i].ServingUnit);
    }
  }
}

}  // namespace
}  // namespace tallowen::types
