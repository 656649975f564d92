#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "types/types.h"

// The pure steps of an estimate: what is sent to the model and how its reply
// text becomes an estimation. No network, no store, no settings.
namespace tallowen::ai {

// The model every estimate asks, and its output limit.
inline constexpr const char* kModel = "claude-haiku-4-5-20251001";
inline constexpr int kMaxTokens = 1024;

// The fixed instructions sent as the system prompt: 2282 bytes of ASCII in
// 35 lines, without a line feed after the last line.
extern const std::string_view kSystemPrompt;

// "Estimate calories for this <entryType>: <description>", both as given.
std::string UserMessage(std::string_view entryType, std::string_view description);

// The text of an estimate request: the message above for its type and
// description, or "Estimate calories for this <type>: the items are in the
// photo" when the description is empty; with a correction, followed by a
// blank line, "Your previous answer: " and the previous items as
// {"items":[...]} in the reply's form, a line feed, "The user's correction: "
// and the correction as given. The image is not part of the text.
std::string UserMessage(const types::EstimateRequest& request);

// The request body: exactly the keys model, max_tokens, system (one text
// block holding kSystemPrompt) and messages (one user message of one text
// block holding userMessage), in that order. Fails only if the text cannot
// be encoded.
Result<std::string> RequestBody(std::string_view userMessage);

// The same with an image: when `image` is not null the user message's
// content is an image block, {"type":"image","source":{"type":"base64",
// "media_type":...,"data":...}} with both texts as given, before the text
// block.
Result<std::string> RequestBody(std::string_view userMessage, const types::EstimateImage* image);

// The text without leading and trailing Unicode white space (the ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 are never trimmed.
std::string TrimSpace(std::string_view text);

// A reply that begins with three backticks loses its opening fence line
// (everything up to and including the first line feed, when there is one),
// then everything from the last remaining three backticks on, and is trimmed
// again. Any other text is returned unchanged, so a fence after prose stays.
std::string StripFence(std::string_view text);

// Decodes the reply text into an estimation: the whole text must be one
// JSON value. Fails with "failed to parse AI response: <reader's message>
// (response: <text>)".
Result<types::AIEstimation> ParseEstimate(std::string_view text);

// The largest magnitude of an item's kcal that an estimate may hold; beyond
// it the figure is taken for a fault of the model, not a meal.
inline constexpr std::int64_t kMaxItemKcal = 100000;

// Fails when an item's kcal lies outside -kMaxItemKcal..kMaxItemKcal, with
// "implausible estimate: <kcal> kcal for \"<name>\" (allowed -100000 to
// 100000)" for the first such item.
Status CheckKcal(const types::AIEstimation& estimation);

// The largest grams of protein, carbohydrate or fat that an item may hold.
inline constexpr double kMaxItemMacroG = 10000;

// Fails when a macro that an item gives lies outside 0..kMaxItemMacroG, with
// "implausible estimate: <grams> g of protein for \"<name>\" (allowed 0 to
// 10000)" (carbohydrate, fat) for the first such value, items in order and
// protein, carbohydrate, fat within an item. An unknown macro passes.
Status CheckMacros(const types::AIEstimation& estimation);

}  // namespace tallowen::ai
