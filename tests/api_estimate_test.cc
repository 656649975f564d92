// POST /api/estimate: the model's items for a text, a photo or a correction,
// with nothing stored.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "support/api_fixture.h"
#include "support/fake_messages_api.h"

namespace tallowen::testing {
namespace {

using nlohmann::json;

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Bytes that look like the start of a JPEG, then every byte value once.
std::string PhotoBytes() {
  std::string bytes = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + "tallowen-photo-marker";
}

std::string ImageJSON(const std::string& mediaType, const std::string& data) {
  return R"({"media_type":)" + JSONString(mediaType) + R"(,"data":)" + JSONString(data) + "}";
}

constexpr char kPlate[] =
    R"({"items":[{"name":"Rice","brand":"","kcal":260,"serving_size":200,"serving_unit":"g",)"
    R"("protein_g":5.4,"carbs_g":56,"fat_g":0.6},{"name":"Chicken breast","brand":"",)"
    R"("kcal":248,"serving_size":150,"serving_unit":"g","protein_g":46,"carbs_g":0,"fat_g":5.4}]})";

class ApiEstimateTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ChangeSettings([](types::Config& c) { c.AnthropicAPIKey = "sk-ant-test-key"; });
  }

  std::string Today() const { return base::FormatDate(base::Now()); }

  // The content blocks of the user message of the n-th request to the fake.
  json Content(std::size_t n) {
    const json sent = json::parse(fake_.Requests().at(n).body);
    EXPECT_EQ(sent["messages"].size(), 1u);
    EXPECT_EQ(sent["messages"][0]["role"], "user");
    return sent["messages"][0]["content"];
  }

  // Every file of the data folder, read whole, for looking for the image.
  std::string DataFolderBytes() {
    std::string all;
    DIR* dir = opendir(tmp_.path().c_str());
    if (dir == nullptr) return all;
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      all += ReadFile(tmp_.File(name));
    }
    closedir(dir);
    return all;
  }

  FakeMessagesAPI fake_;
  ScopedEnv baseURL_{"ANTHROPIC_BASE_URL", fake_.base_url()};
};

// The photo goes first and unchanged, the text after it; the answer comes
// back as the model gave it, and neither the diary nor the product memory
// changes.
TEST_F(ApiEstimateTest, PhotoThenTextAndNothingStored) {
  const std::string data = Base64(PhotoBytes());
  fake_.Enqueue(TextReply(kPlate));
  http::Response res = Do("POST", "/api/estimate",
                          R"({"description":"lunch","image":)" + ImageJSON("image/jpeg", data) + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, std::string(kPlate) + "\n");

  ASSERT_EQ(fake_.RequestCount(), 1u);
  const RecordedRequest sent = fake_.Requests().at(0);
  EXPECT_EQ(sent.Header("X-Api-Key"), "sk-ant-test-key");
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_NE(body["system"][0]["text"].get<std::string>().find("When a photo comes with"),
            std::string::npos);
  const json content = Content(0);
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0], json::parse(R"({"type":"image","source":{"type":"base64",)"
                                    R"("media_type":"image/jpeg","data":")" + data + "\"}}"));
  EXPECT_EQ(content[0].dump().find(data), content[0].dump().rfind(data));  // once, whole
  EXPECT_EQ(content[1], json::parse(R"({"type":"text","text":"Estimate calories for this food: lunch"})"));

  EXPECT_TRUE(store_->GetEntriesByDate(Today())->empty());
  EXPECT_TRUE(store_->GetHistory(30)->empty());
  EXPECT_TRUE(store_->SearchProducts("Rice", db::DB::Wait::kMay)->empty());
  const std::string files = DataFolderBytes();
  EXPECT_EQ(files.find(data.substr(0, 64)), std::string::npos);
  EXPECT_EQ(files.find("tallowen-photo-marker"), std::string::npos);
}

// Without a photo the text block is the only one; without a description the
// text says that the items are in the photo; a correction carries the items
// it corrects and the user's words.
TEST_F(ApiEstimateTest, TheTextOfEachKindOfRequest) {
  const std::string image = ImageJSON("image/png", Base64("png"));
  struct Case {
    const char* name;
    std::string body;
    std::size_t blocks;
    std::string text;
  };
  const std::string previous =
      R"({"name":"Rice","brand":"","kcal":260,"serving_size":200,"serving_unit":"g","protein_g":5.4})";
  const Case cases[] = {
      {"text only", R"({"description":"two eggs","type":"food"})", 1,
       "Estimate calories for this food: two eggs"},
      {"exercise", R"({"description":"ran 5k","type":"exercise"})", 1,
       "Estimate calories for this exercise: ran 5k"},
      {"photo only", R"({"image":)" + image + "}", 2,
       "Estimate calories for this food: the items are in the photo"},
      {"correction of a photo",
       R"({"image":)" + image + R"(,"previous":[)" + previous +
           R"(],"correction":"the rice was about 300 g"})",
       2,
       "Estimate calories for this food: the items are in the photo\n\nYour previous answer: "
       R"({"items":[{"name":"Rice","brand":"","kcal":260,"serving_size":200,"serving_unit":"g",)"
       R"("protein_g":5.4}]})"
       "\nThe user's correction: the rice was about 300 g"},
      {"correction of a text",
       R"({"description":"rice","previous":[],"correction":"it was brown rice"})", 1,
       "Estimate calories for this food: rice\n\nYour previous answer: {\"items\":[]}\n"
       "The user's correction: it was brown rice"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    http::Response res = Do("POST", "/api/estimate", c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"items\":[]}\n");
    const json content = Content(i);
    ASSERT_EQ(content.size(), c.blocks);
    if (c.blocks == 2) {
      EXPECT_EQ(content[0]["type"], "image");
    }
    EXPECT_EQ(content[c.blocks - 1]["type"], "text");
    EXPECT_EQ(content[c.blocks - 1]["text"], c.text);
  }
}

// Every refusal comes before the model is asked.
TEST_F(ApiEstimateTest, Refusals) {
  const std::string ok = Base64("abc");
  auto withImage = [](const std::string& image) { return R"({"image":)" + image + "}"; };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{", 400, "invalid request body"},
      {"image not an object", R"({"image":"abc"})", 400, "invalid request body"},
      {"previous not a list", R"({"description":"x","previous":{}})", 400,
       "invalid request body"},
      {"nothing", "{}", 400, "description or image is required"},
      {"empty description", R"({"description":""})", 400, "description or image is required"},
      {"null image", R"({"image":null})", 400, "description or image is required"},
      {"correction alone", R"({"correction":"more rice"})", 400,
       "description or image is required"},
      {"unknown type", R"({"description":"x","type":"sleep"})", 400, "invalid type"},
      {"description too long", R"({"description":")" + std::string(10001, 'a') + "\"}", 400,
       "description is too long (at most 10000 bytes)"},
      {"correction too long",
       R"({"description":"x","correction":")" + std::string(10001, 'a') + "\"}", 400,
       "correction is too long (at most 10000 bytes)"},
      {"no media type", withImage(R"({"data":")" + ok + "\"}"), 400, "unsupported image type"},
      {"heic", withImage(ImageJSON("image/heic", ok)), 400, "unsupported image type"},
      {"type in capitals", withImage(ImageJSON("IMAGE/JPEG", ok)), 400, "unsupported image type"},
      {"no data", withImage(R"({"media_type":"image/jpeg"})"), 400, "invalid image"},
      {"not a multiple of four", withImage(ImageJSON("image/jpeg", "abcde")), 400,
       "invalid image"},
      {"outside the alphabet", withImage(ImageJSON("image/gif", "ab-_")), 400, "invalid image"},
      {"line break", withImage(ImageJSON("image/gif", "abcd\nabcd")), 400, "invalid image"},
      {"padding inside", withImage(ImageJSON("image/webp", "ab==abcd")), 400, "invalid image"},
      {"three padding bytes", withImage(ImageJSON("image/webp", "a===")), 400, "invalid image"},
      {"data URL", withImage(ImageJSON("image/jpeg", "data:image/jpeg;base64," + ok)), 400,
       "invalid image"},
      {"one byte over the limit", withImage(ImageJSON("image/jpeg", std::string(5242884, 'A'))),
       413, "image too large (at most 5 MB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = Do("POST", "/api/estimate", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":" + JSONString(c.error) + "}\n");
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);

  // At the limit the image goes.
  http::Response at = Do("POST", "/api/estimate",
                         withImage(ImageJSON("image/jpeg", std::string(5242880, 'A'))));
  EXPECT_EQ(at.status, 200) << at.body.substr(0, 200);
  EXPECT_EQ(fake_.RequestCount(), 1u);
  for (const std::string padded : {"YQ==", "YWI=", "YWJj"}) {
    EXPECT_EQ(Do("POST", "/api/estimate", withImage(ImageJSON("image/png", padded))).status, 200)
        << padded;
  }
}

// A failed model call answers as an add does, without the photo in the
// reply or the log line.
TEST_F(ApiEstimateTest, ModelFailuresAsForAnAdd) {
  const std::string data = Base64(PhotoBytes());
  const std::string request =
      R"({"description":"toast","image":)" + ImageJSON("image/jpeg", data) + "}";
  fake_.Enqueue(ErrorReply(400, "invalid_request_error", "Could not process image", "req_9"));
  fake_.Enqueue(ErrorReply(400, "invalid_request_error", "Could not process image", "req_9"));
  http::Response added = Do("POST", "/api/entry", R"({"description":"toast"})");
  http::Response estimated = Do("POST", "/api/estimate", request);
  EXPECT_EQ(estimated.status, 500);
  EXPECT_EQ(estimated.body, added.body);
  EXPECT_EQ(estimated.body.find(data.substr(0, 40)), std::string::npos);

  fake_.Enqueue(TextReply("not JSON at all"));
  estimated = Do("POST", "/api/estimate", request);
  EXPECT_EQ(estimated.status, 500);
  EXPECT_EQ(estimated.body,
            "{\"error\":\"failed to estimate calories: failed to parse AI response: json: "
            "parse error at line 1, column 2: syntax error while parsing value - invalid "
            "literal; last read: 'no' (response: not JSON at all)\"}\n");

  // An exercise has no macros, whatever the model says.
  fake_.Enqueue(TextReply(kPlate));
  estimated = Do("POST", "/api/estimate", R"({"type":"exercise","description":"rowing"})");
  EXPECT_EQ(estimated.status, 200);
  EXPECT_EQ(estimated.body.find("protein_g"), std::string::npos) << estimated.body;

  ChangeSettings([](types::Config& c) { c.AnthropicAPIKey.clear(); });
  const std::size_t before = fake_.RequestCount();
  estimated = Do("POST", "/api/estimate", request);
  EXPECT_EQ(estimated.body,
            "{\"error\":\"failed to estimate calories: Anthropic API key not configured - go "
            "to settings to add it\"}\n");
  EXPECT_EQ(fake_.RequestCount(), before);
}

}  // namespace
}  // namespace tallowen::testing
