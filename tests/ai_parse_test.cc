// The pure steps of an estimate: the request text and the reading of the
// model's reply, without network or store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ai/estimate_parse.h"
#include "ai/messages_client.h"

namespace tallowen::ai {
namespace {

// JSON string escaping for plain ASCII text without <, > or &.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

TEST(AiParseTest, SystemPromptBytes) {
  EXPECT_TRUE(std::all_of(kSystemPrompt.begin(), kSystemPrompt.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7F);
  }));
  EXPECT_EQ(kSystemPrompt.substr(0, 40), "You are a nutrition and exercise expert.");
  EXPECT_EQ(kSystemPrompt.substr(kSystemPrompt.rfind('\n') + 1),
            R"(Output: {"items":[{"name":"Snickers Bar","brand":"Mars","kcal":250,)"
            R"("serving_size":52,"serving_unit":"g","protein_g":4.3,"carbs_g":33,"fat_g":12}]})");
  EXPECT_NE(kSystemPrompt.find(R"(- "protein_g", "carbs_g", "fat_g": grams of protein, )"
                               R"(carbohydrate and fat in the whole item as eaten (numbers))"),
            std::string_view::npos);
}

TEST(AiParseTest, UserMessageKeepsBothTextsAsGiven) {
  EXPECT_EQ(UserMessage("food", "ate a banana"), "Estimate calories for this food: ate a banana");
  EXPECT_EQ(UserMessage("Food", "  two eggs \n"), "Estimate calories for this Food:   two eggs \n");
  EXPECT_EQ(UserMessage("", ""), "Estimate calories for this : ");
}

TEST(AiParseTest, RequestBodyHasExactlyTheFourKeys) {
  Result<std::string> body = RequestBody("Estimate calories for this food: a \"big\" <apple>\n");
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body,
            R"({"model":"claude-haiku-4-5-20251001","max_tokens":1024,)"
            R"("system":[{"type":"text","text":)" +
                quote(kSystemPrompt) +
                R"(}],"messages":[{"role":"user","content":[{"type":"text",)"
                R"("text":"Estimate calories for this food: a \"big\" \u003capple\u003e\n"}]}]})");
}

TEST(AiParseTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"ascii blanks", " \t\r\n\v\f{}\n ", "{}"},
      {"no-break space and ideographic space", "\u00a0\u3000{}\u00a0", "{}"},
      {"line separator, next line, en quad", "\u2028\u0085{}\u2000\u205f", "{}"},
      {"inner space kept", " a b ", "a b"},
      {"zero-width space is not white space", "\u200b{}\u200b", "\u200b{}\u200b"},
      {"byte-order mark is not white space", "\ufeff{}", "\ufeff{}"},
      {"invalid byte stops the trim", "\xa0 {} \xc2", "\xa0 {} \xc2"},
      {"only white space", " \u3000\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// What reaches the JSON reader after the trimming and the fence rules.
TEST(AiParseTest, FenceRules) {
  struct Case {
    const char* name;
    std::string reply, want;
  };
  const Case cases[] = {
      {"fence with language", "```json\n{\"items\":[]}\n```", "{\"items\":[]}"},
      {"fence without language", "\n```\n{\"items\":[]}\n```\n", "{\"items\":[]}"},
      {"no closing fence", "```json\n{\"items\":[]}\n", "{\"items\":[]}"},
      {"one line", "```{\"items\":[]}```", "```{\"items\":[]}"},
      {"backticks alone", "```", ""},
      {"cut at the last fence", "```\n{\"a\":\"```\"}\n```\ntrailer", "{\"a\":\"```\"}"},
      {"prose before the fence", "Here:\n```json\n{}\n```", "Here:\n```json\n{}\n```"},
      {"two backticks are no fence", "``\n{}\n``", "``\n{}\n``"},
      {"white space inside the fence", "```json\n \u00a0{}\u3000\n```", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripFence(TrimSpace(c.reply)), c.want);
  }
}

TEST(AiParseTest, ParseEstimateDecodesItems) {
  Result<types::AIEstimation> e = ParseEstimate(
      R"({"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece"},)"
      R"({"Name":"Snickers Bar","BRAND":"Mars","Kcal":250,"serving_size":52.5,"serving_unit":"g","x":[1]}]})");
  ASSERT_TRUE(e.ok()) << e.error().message;
  ASSERT_EQ(e->Items.size(), 2u);
  EXPECT_EQ(e->Items[0].Name, "Banana");
  EXPECT_EQ(e->Items[0].Kcal, 105);
  EXPECT_EQ(e->Items[0].ServingUnit, "piece");
  EXPECT_EQ(e->Items[1].Name, "Snickers Bar");
  EXPECT_EQ(e->Items[1].Brand, "Mars");
  EXPECT_EQ(e->Items[1].Kcal, 250);
  EXPECT_EQ(e->Items[1].ServingSize, 52.5);

  for (const char* empty : {"null", "{}", R"({"items":null})", R"({"items":[]})", " {} "}) {
    SCOPED_TRACE(empty);
    Result<types::AIEstimation> none = ParseEstimate(empty);
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_TRUE(none->Items.empty());
  }
}

TEST(AiParseTest, ParseFailuresQuoteTheText) {
  const std::string texts[] = {
      R"({"items":[{"name":"Banana","kcal":105.0}]})",
      R"({"items":[{"name":"Banana","kcal":"105"}]})",
      R"({"items":[{"name":"Banana","kcal":1e2}]})",
      R"({"items":[]} {"items":[]})",
      R"({"items":{}})",
      "```{\"items\":[]}",
      "",
      "Here you go: {\"items\":[]}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<types::AIEstimation> e = ParseEstimate(text);
    ASSERT_FALSE(e.ok());
    const std::string& msg = e.error().message;
    const std::string prefix = "failed to parse AI response: ";
    const std::string suffix = " (response: " + text + ")";
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    ASSERT_GT(msg.size(), prefix.size() + suffix.size()) << msg;  // the reader says why
    EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix) << msg;
  }
}

TEST(AiParseTest, ReplyContentBlocks) {
  Result<std::vector<ContentBlock>> blocks = DecodeContent(
      R"({"id":"msg_1","content":[{"type":"text","text":"hi","citations":null},)"
      R"({"type":"tool_use","id":"t","input":{}}],"usage":{"input_tokens":1}})");
  ASSERT_TRUE(blocks.ok()) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].Type, "text");
  EXPECT_EQ((*blocks)[0].Text, "hi");
  EXPECT_EQ((*blocks)[1].Type, "tool_use");
  EXPECT_EQ((*blocks)[1].Text, "");

  for (const char* empty : {R"({"content":[]})", R"({"content":null})", R"({"id":"x"})"}) {
    SCOPED_TRACE(empty);
    Result<std::vector<ContentBlock>> none = DecodeContent(empty);
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_TRUE(none->empty());
  }
  for (const char* bad : {"", "<html>", R"({"content":"text"})",
                          R"({"content":[{"text":5}]})", R"([1])"}) {
    SCOPED_TRACE(bad);
    Result<std::vector<ContentBlock>> none = DecodeContent(bad);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message.rfind("unreadable reply: ", 0), 0u) << none.error().message;
  }
}

TEST(AiParseTest, ReasonPhrases) {
  EXPECT_EQ(ReasonPhrase(401), "Unauthorized");
  EXPECT_EQ(ReasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(ReasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(ReasonPhrase(529), "");
}

}  // namespace
}  // namespace tallowen::ai
