/*
 * Holds the text work on both sides of the model call. On the way out, UserMessage words the
 * request and RequestBody wraps it in JSON together with the fixed system prompt and an optional
 * image. On the way back, the reply text passes through TrimSpace, StripFence and ParseEstimate,
 * and the items then through CheckKcal and CheckMacros. The order matters: a fence is only
 * recognised at the very start of the text, and the parser expects bare JSON. None of the
 * functions keeps state between calls.
 */
#include "ai/estimate_parse.h"

#include <cstdint>
#include <utility>

#include "json/writer.h"
#include "types/json_forms.h"

namespace tallowen::ai {

// The shape of the reply is asked for here and read by ParseEstimate, so field names have to
// change on both sides together. The raw string ends only at its PROMPT delimiter, so quotes need
// no escapes and line breaks are part of what is sent.
const std::string_view kSystemPrompt = R"PROMPT(You are a nutrition and exercise expert. Your job is to estimate calories for food items and exercises.

When given a food description, respond with a JSON object containing an "items" array. Each item should have:
- "name": the food item name (e.g., "Banana")
- "brand": brand name if applicable, empty string otherwise
- "kcal": estimated calories (integer)
- "serving_size": the amount (e.g., 1, 200)
- "serving_unit": unit (e.g., "piece", "g", "ml")
- "protein_g", "carbs_g", "fat_g": grams of protein, carbohydrate and fat in the whole item as eaten (numbers)

When given an exercise description, respond with a JSON object containing an "items" array with a single item:
- "name": the exercise name
- "brand": empty string
- "kcal": estimated calories burned (integer, positive number)
- "serving_size": duration or distance
- "serving_unit": "min" or "km" etc.
An exercise item has no "protein_g", "carbs_g" or "fat_g".

For branded products (like "Snickers bar", "Coca Cola 330ml", "Lidl protein pudding"), use real nutritional data.

When a photo comes with the request, give every food and drink visible in it as an item of its own, with the amount as eaten (what is on the plate or in the glass, not a package size) in "serving_size" and "serving_unit", in g or ml where you can judge them. Always give your best guess of an amount and its calories rather than leaving an item out or answering with no items.

When the request holds your previous answer and the user's correction of it, answer again with the whole list of items, changed as the user says.

IMPORTANT: Respond ONLY with valid JSON. No markdown, no explanation, just the JSON object.

Examples:
Input: "ate a banana and a protein shake"
Output: {"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece","protein_g":1.3,"carbs_g":27,"fat_g":0.4},{"name":"Protein shake","brand":"","kcal":250,"serving_size":1,"serving_unit":"serving","protein_g":30,"carbs_g":15,"fat_g":6}]}

Input: "ran 5k in 25 minutes"
Output: {"items":[{"name":"Running 5K","brand":"","kcal":350,"serving_size":5,"serving_unit":"km"}]}

Input: "Snickers bar"
Output: {"items":[{"name":"Snickers Bar","brand":"Mars","kcal":250,"serving_size":52,"serving_unit":"g","protein_g":4.3,"carbs_g":33,"fat_g":12}]})PROMPT";

namespace {

// White space by the Unicode White_Space property.
bool isSpace(char32_t c) {
  // The values are code points, not bytes: 0xA0 is U+00A0, which UTF-8 writes as C2 A0. The
  // default branch adds the run from U+2000 to U+200A.
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed UTF-8 sequence at the start of `s`; returns its
// length, or 0 when the bytes there are not valid UTF-8.
std::size_t decodeUTF8(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t c = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 A0 decodes to
  // 0x20, which is below 0x80 and so is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte, or one from 0xF8 up, cannot start a sequence.
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, values past the end of Unicode and surrogates count as invalid. *out is
  // written only on success.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

// The length of the white-space code point that ends `s`, or 0.
std::size_t trailingSpace(std::string_view s) {
  // A code point is at most four bytes: try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    char32_t c = 0;
    // The sequence must fill the whole tail, or it would be a character that ends earlier. For a
    // tail of C2 A0, length 1 fails on the lone A0, and length 2 decodes to U+00A0 and returns 2.
    // A final "b" decodes at length 1 and returns 0 at once.
    if (decodeUTF8(s.substr(s.size() - len), &c) == len) return isSpace(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string UserMessage(std::string_view entryType, std::string_view description) {
  std::string msg = "Estimate calories for this ";
  // Type "food" and description "a banana" give "Estimate calories for this food: a banana".
  msg.append(entryType).append(": ").append(description);
  return msg;
}

std::string UserMessage(const types::EstimateRequest& request) {
  std::string msg;
  if (!request.Description.empty()) {
    msg = UserMessage(request.Type, request.Description);
  } else {
    msg = "Estimate calories for this " + request.Type + ": the items are in the photo";
  }
  // The previous answer is sent only along with a correction; without one it is ignored.
  if (request.Correction.empty()) return msg;
  json::Writer previous;
  types::AIEstimation answer{request.Previous};
  types::WriteJSON(previous, answer);
  // The items were read from JSON, so they encode unless a figure was lost.
  Result<std::string> items = std::move(previous).Finish();
  // If the items cannot be encoded, an empty list takes their place, so the correction still goes
  // out.
  msg.append("\n\nYour previous answer: ").append(items ? *items : "{\"items\":[]}");
  msg.append("\nThe user's correction: ").append(request.Correction);
  return msg;
}

Result<std::string> RequestBody(std::string_view userMessage) {
  return RequestBody(userMessage, nullptr);
}

Result<std::string> RequestBody(std::string_view userMessage,
                                const types::EstimateImage* image) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(kModel);
  w.Key("max_tokens");
  w.Int(kMaxTokens);
  w.Key("system");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(kSystemPrompt);
  w.EndObject();
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.BeginArray();
  // The image block comes before the text block. With a null pointer, the content array holds the
  // text alone.
  if (image != nullptr) {
    w.BeginObject();
    w.Key("type");
    w.String("image");
    w.Key("source");
    w.BeginObject();
    w.Key("type");
    w.String("base64");
    w.Key("media_type");
    w.String(image->MediaType);
    w.Key("data");
    w.String(image->Data);
    w.EndObject();
    w.EndObject();
  }
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(userMessage);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  // Finish hands over the text or the writer's error, so a body that cannot be encoded is reported
  // before anything is sent.
  return std::move(w).Finish();
}

std::string TrimSpace(std::string_view text) {
  for (;;) {
    char32_t c = 0;
    const std::size_t len = decodeUTF8(text, &c);
    // Length 0 means either the end of the text or bytes that are not UTF-8. Both stop the loop,
    // so invalid bytes are kept and not trimmed away.
    if (len == 0 || !isSpace(c)) break;
    text.remove_prefix(len);
  }
  while (const std::size_t len = trailingSpace(text)) text.remove_suffix(len);
  return std::string(text);
}

std::string StripFence(std::string_view text) {
  constexpr std::string_view kFence = "```";
  if (text.substr(0, kFence.size()) != kFence) return std::string(text);
  // Dropping the whole first line also removes a language tag: "```json\n{}\n```" becomes
  // "{}\n```", the cut below leaves "{}\n", and the final trim gives "{}".
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
  }
  // The last fence is the one that counts, so backticks inside a JSON string do not cut the text
  // short when a closing fence follows. If no fence is left, the text is kept to its end.
  if (const std::size_t last = text.rfind(kFence); last != std::string_view::npos) {
    text = text.substr(0, last);
  }
  return TrimSpace(text);
}

Result<types::AIEstimation> ParseEstimate(std::string_view text) {
  types::AIEstimation estimation;
  if (Status s = types::ParseAIEstimation(text, &estimation); !s) {
    // The message carries the whole reply text, which can be long and comes from the model, so
    // callers have to treat it as foreign text.
    return Error("failed to parse AI response: " + s.message() + " (response: " +
                 std::string(text) + ")");
  }
  return estimation;
}

Status CheckKcal(const types::AIEstimation& estimation) {
  for (const types::AIEstimationItem& item : estimation.Items) {
    // Both limits are themselves allowed, and negative figures pass down to the same size. The
    // first item outside the range decides the error.
    if (item.Kcal < -kMaxItemKcal || item.Kcal > kMaxItemKcal) {
      const std::string limit = std::to_string(kMaxItemKcal);
      return Error("implausible estimate: " + std::to_string(item.Kcal) + " kcal for \"" +
                   item.Name + "\" (allowed -" + limit + " to " + limit + ")");
    }
  }
  return Status::Ok();
}

Status CheckMacros(const types::AIEstimation& estimation) {
  for (const types::AIEstimationItem& item : estimation.Items) {
    const types::Macros& m = item.Nutrients;
    // The table points at the optionals, so *grams is the optional and **grams its number, to be
    // read only when set.
    const std::pair<const char*, const std::optional<double>*> macros[] = {
        {"protein", &m.ProteinG}, {"carbohydrate", &m.CarbsG}, {"fat", &m.FatG}};
    for (const auto& [what, grams] : macros) {
      // An unset figure passes, and so do 0 and the limit itself. Because the test asks for a
      // value inside the range, NaN fails it and is refused.
      if (!*grams || (**grams >= 0 && **grams <= kMaxItemMacroG)) continue;
      // The limit in this text is written out by hand and has to be kept in step with
      // kMaxItemMacroG.
      return Error("implausible estimate: " + json::FormatDouble(**grams) + " g of " + what +
                   " for \"" + item.Name + "\" (allowed 0 to 10000)");
    }
  }
  return Status::Ok();
}

}  // namespace tallowen::ai
