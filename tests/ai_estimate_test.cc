// The calorie estimator end to end: settings, the fake Messages API on
// loopback, and a real store in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ai/ai.h"
#include "ai/estimate_parse.h"
#include "db/db.h"
#include "support/fake_messages_api.h"
#include "support/temp_dir.h"

namespace tallowen::ai {
namespace {

using std::chrono::milliseconds;
using testing::ContentReply;
using testing::ErrorReply;
using testing::FakeReply;
using testing::ScopedEnv;
using testing::TextReply;

// A well-formed reply of two items, one without a brand, shared by the tests that need a
// successful estimate.
constexpr const char* kBananaAndShake =
    R"({"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece"},)"
    R"({"name":"Protein shake","brand":"Acme","kcal":250,"serving_size":330,"serving_unit":"ml"}]})";

// Each test gets its own fixture, so the product memory starts empty and the fake's request count
// starts at zero.
class AiEstimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<db::DB>> opened = db::DB::Open(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(*opened);
    // This key differs from the one in the environment variable, so a recorded request shows which
    // of the two was used.
    setKey("sk-settings");
    client = std::make_unique<Client>(shared, Endpoint{fake.base_url(), ""});
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test runs on and is
  // still reported as failed.
  void setKey(const std::string& key) {
    ASSERT_TRUE(shared
                    .Update([&key](types::Config& c) -> Result<bool> {
                      c.AnthropicAPIKey = key;
                      return true;
                    })
                    .ok());
  }

  Result<types::AIEstimation> estimate(const std::string& description,
                                       const std::string& type = "food",
                                       const base::CancelFlag& ctx = nullptr) {
    return client->EstimateCalories(ctx, description, type);
  }

  // An add of the estimate that stores no entries: only what it teaches the
  // product memory.
  void learn(const Result<types::AIEstimation>& e, const std::string& type = "food") {
    // ASSERT_TRUE returns without a value, which is why this helper is void; it also keeps a
    // failed estimate from being dereferenced below.
    ASSERT_TRUE(e.ok()) << e.error().message;
    ASSERT_TRUE(store->AddEntries(ProductsToRemember(*e, type), {}).ok());
  }

  // Every remembered product, as "name|brand|kcal|size|unit".
  std::vector<std::string> products() {
    Result<std::vector<types::AutocompleteResult>> all = store->SearchProducts("%");
    EXPECT_TRUE(all.ok());
    std::vector<std::string> out;
    for (const auto& p : *all) {
      // std::to_string prints a double with six decimals, so a size of 330.5 reads "330.500000" in
      // the expected texts.
      out.push_back(p.Name + "|" + p.Brand + "|" + std::to_string(p.KcalPerServing) + "|" +
                    std::to_string(p.ServingSize) + "|" + p.ServingUnit);
    }
    // Sorting makes the comparisons independent of the order in which the search returns products.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Error messages quote the request address, and the fake's base address is known only at run
  // time, so the expected text is put together here.
  std::string url() const {
    std::string quoted = "\"";
    quoted += fake.base_url();
    quoted += "/v1/messages\"";
    return quoted;
  }

  // Members are built from top to bottom and destroyed in reverse: the folder must exist before
  // dataDir takes its path, and it goes only after the store that was opened in it.
  testing::TempDir dir;
  testing::ScopedDataDir dataDir{dir.path()};  // where a settings change is saved
  std::unique_ptr<db::DB> store;
  // Declared before the client, which reads its settings from it, so that it is also destroyed
  // after the client.
  config::Shared shared;
  std::unique_ptr<Client> client;
  testing::ScopedNoProxy direct;
  testing::FakeMessagesAPI fake;
  // A decoy: the tests expect the settings key to be sent, and no request at all when the settings
  // hold none, although this variable is set.
  ScopedEnv envKey{"ANTHROPIC_API_KEY", "sk-from-the-environment"};
};

TEST_F(AiEstimateTest, NoKeyNoRequest) {
  setKey("");
  Result<types::AIEstimation> e = estimate("banana");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "Anthropic API key not configured - go to settings to add it");
  EXPECT_EQ(fake.RequestCount(), 0u);
}

// A key from a hand-edited file that holds a line break, a blank or a
// letter outside ASCII would change the request's headers: nothing is sent.
TEST_F(AiEstimateTest, KeyThatCannotBeSentSendsNothing) {
  // The doubled backslashes put the escapes themselves into the file, so the line breaks arise
  // only when the TOML text is read.
  const char* files[] = {
      "anthropic_api_key = \"sk-abc\\r\\nX-Injected: yes\"\n",
      "anthropic_api_key = \"sk-abc\\nX\"\n",
      "anthropic_api_key = \"sk abc\"\n",
      "anthropic_api_key = \"sk-caf\u00e9\"\n",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    testing::WriteFile(dir.File("config.toml"), file);
    // Loading has to succeed: such a key is refused when an estimate is asked for, not when the
    // file is read.
    ASSERT_TRUE(shared.LoadFile().ok());
    Result<types::AIEstimation> e = estimate("banana");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message,
              "Anthropic API key holds characters that cannot be sent - go to settings to "
              "enter it again");
  }
  // Checked once after the loop, so it covers all four keys.
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST_F(AiEstimateTest, SendsTheSettingsKeyAndTheTextAsReceived) {
  fake.Enqueue(TextReply(kBananaAndShake));
  // The capital letter, the leading blanks and the final line break are there to show that neither
  // text is trimmed or changed in case.
  ASSERT_TRUE(estimate("  ate a banana\n", "Food").ok());
  // The same client is used for the second call, so the changed key must be picked up without
  // building a new one.
  setKey("sk-changed");
  ASSERT_TRUE(estimate("ran 5k", "exercise").ok());

  const std::vector<testing::RecordedRequest> sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("X-Api-Key"), "sk-settings");
  EXPECT_EQ(sent[1].Header("X-Api-Key"), "sk-changed");
  // Three blanks follow the colon: one from the prompt and two from the description.
  EXPECT_EQ(sent[0].body, *RequestBody("Estimate calories for this Food:   ate a banana\n"));
  EXPECT_EQ(sent[1].body, *RequestBody("Estimate calories for this exercise: ran 5k"));
}

TEST_F(AiEstimateTest, SettingsLockIsFreeDuringTheCall) {
  std::atomic<bool> lockable{false};
  // The handler runs while the estimate waits for its reply. If the estimate held the settings
  // lock, Get would block, the wait would end after five seconds and `lockable` would stay false.
  fake.SetHandler([&](const testing::RecordedRequest&) {
    // A reader on another thread gets through while the call is under way.
    auto reader = std::async(std::launch::async, [&] { return shared.Get(); });
    lockable = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return TextReply(kBananaAndShake);
  });
  ASSERT_TRUE(estimate("banana").ok());
  EXPECT_TRUE(lockable.load());
}

TEST_F(AiEstimateTest, ReplyTexts) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::size_t items;  // when it succeeds
    std::string error;  // the whole message, or its start and end around '*'
  };
  const std::string authBody =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  // The failing cases also pin which text the message quotes. For the one-line fence the closing
  // backticks are gone but the opening ones remain, as no line break ends the opening line;
  // backticks alone leave nothing; prose before a fence keeps the fence and loses only the outer
  // white space. A kcal of 105.0 fails although its value is whole, because it is written with a
  // fraction.
  const Case cases[] = {
      {"fenced with language", TextReply("```json\n" + std::string(kBananaAndShake) + "\n```"), 2, ""},
      {"fence never closed", TextReply("```\n" + std::string(kBananaAndShake) + "\n"), 2, ""},
      {"padded with white space", TextReply("\u00a0\n" + std::string(kBananaAndShake) + " \u3000"), 2, ""},
      {"no items", TextReply(R"({"items":[]})"), 0, ""},
      {"items null", TextReply(R"({"items":null})"), 0, ""},
      {"the text null", TextReply("null"), 0, ""},
      {"only the first block counts", ContentReply(R"([{"type":"text","text":"{}"},{"type":"text","text":"x"}])"), 0, ""},
      {"error status", ErrorReply(401, "authentication_error", "invalid x-api-key", "req_42"), 0,
       "anthropic API error: POST " + url() + ": 401 Unauthorized (Request-ID: req_42) " + authBody},
      {"no content blocks", ContentReply("[]"), 0, "empty response from API"},
      {"content null", ContentReply("null"), 0, "empty response from API"},
      {"first block without text", ContentReply(R"([{"type":"tool_use","id":"t"}])"), 0,
       "failed to parse AI response: *(response: )"},
      {"one-line fence", TextReply("```{\"items\":[]}```"), 0,
       "failed to parse AI response: *(response: ```{\"items\":[]})"},
      {"backticks alone", TextReply("```"), 0, "failed to parse AI response: *(response: )"},
      {"prose before the fence", TextReply(" Sure!\n```json\n{}\n```\n"), 0,
       "failed to parse AI response: *(response: Sure!\n```json\n{}\n```)"},
      {"kcal with a fraction", TextReply(R"({"items":[{"name":"Banana","kcal":105.0}]})"), 0,
       "failed to parse AI response: *(response: {\"items\":[{\"name\":\"Banana\",\"kcal\":105.0}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Enqueue(c.reply);
    Result<types::AIEstimation> e = estimate("banana", "exercise");
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << e.error().message;
      EXPECT_EQ(e->Items.size(), c.items);
      continue;
    }
    ASSERT_FALSE(e.ok());
    const std::string& msg = e.error().message;
    // The star stands for the reader's own description, which the test does not pin: "failed to
    // parse AI response: " must open the message and the quoted response must end it.
    const std::size_t star = c.error.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.error);
    } else {
      const std::string head = c.error.substr(0, star), tail = c.error.substr(star + 1);
      EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
      // Without this check a message shorter than the tail would make the unsigned subtraction
      // below wrap round, and substr would throw.
      ASSERT_GE(msg.size(), tail.size()) << msg;
      EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
    }
    // Runs for each failing case: the key must not leak into a message, not even into one that
    // quotes the server's error body.
    EXPECT_EQ(msg.find("sk-settings"), std::string::npos);
  }
}

// An item whose kcal no meal or workout reaches fails the whole estimate,
// and no product of it is remembered.
TEST_F(AiEstimateTest, ImplausibleKcalFailsTheEstimate) {
  // The limits themselves are allowed: 100000 passes and 100001 fails, and likewise below zero.
  // 9223372036854775000 still fits in 64 bits, so it is read as a number and then refused as
  // implausible, with its full value in the message.
  struct Case {
    const char* kcal;
    const char* error;  // "" when the estimate stands
  };
  // The refused ones first, while the memory is still empty.
  const Case cases[] = {
      {"100001", "implausible estimate: 100001 kcal for \"Feast\" (allowed -100000 to 100000)"},
      {"-100001", "implausible estimate: -100001 kcal for \"Feast\" (allowed -100000 to 100000)"},
      {"9223372036854775000",
       "implausible estimate: 9223372036854775000 kcal for \"Feast\" (allowed -100000 to "
       "100000)"},
      {"100000", ""},
      {"-100000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kcal);
    // The Banana is plausible in every case, so a refusal shows that one bad item takes the good
    // one down with it. The kcal is inserted without quotes, as a JSON number.
    fake.Enqueue(TextReply(std::string(R"({"items":[{"name":"Banana","kcal":105},)") +
                           R"({"name":"Feast","kcal":)" + c.kcal + "}]}"));
    Result<types::AIEstimation> e = estimate("a feast");
    if (*c.error == '\0') {
      ASSERT_TRUE(e.ok()) << e.error().message;
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, c.error);
    EXPECT_TRUE(products().empty());
  }
}

TEST_F(AiEstimateTest, ItemsInTheReplyOrder) {
  fake.Enqueue(TextReply(kBananaAndShake));
  Result<types::AIEstimation> e = estimate("banana and a shake");
  ASSERT_TRUE(e.ok()) << e.error().message;
  ASSERT_EQ(e->Items.size(), 2u);
  EXPECT_EQ(e->Items[0].Name, "Banana");
  EXPECT_EQ(e->Items[0].Kcal, 105);
  EXPECT_EQ(e->Items[1].Name, "Protein shake");
  EXPECT_EQ(e->Items[1].Brand, "Acme");
  EXPECT_EQ(e->Items[1].ServingSize, 330);
  EXPECT_EQ(e->Items[1].ServingUnit, "ml");
}

TEST_F(AiEstimateTest, FoodTeachesTheProductMemoryOnce) {
  // Both bananas have the same name and brand but different kcal, 105 and 110; the first is the
  // one expected to be remembered.
  fake.Enqueue(TextReply(
      R"({"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece"},)"
      R"({"name":"Banana","brand":"","kcal":110,"serving_size":1,"serving_unit":"piece"},)"
      R"({"name":"Protein shake","brand":"Acme","kcal":250,"serving_size":330.5,"serving_unit":"ml"}]})"));
  learn(estimate("two bananas and a shake"));
  const std::vector<std::string> first = {"Banana||105|1.000000|piece",
                                          "Protein shake|Acme|250|330.500000|ml"};
  EXPECT_EQ(products(), first);
  Result<std::optional<types::Product>> stored = store->FindProduct("Protein shake", "Acme");
  // Two separate questions: whether the lookup worked, and whether it found a product.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Source, "ai");

  // Known items (the name in another case) are not stored again; new ones are.
  fake.Enqueue(TextReply(
      R"({"items":[{"name":"BANANA","brand":"","kcal":90,"serving_size":1,"serving_unit":"piece"},)"
      R"({"name":"Apple","brand":"","kcal":95,"serving_size":1,"serving_unit":"piece"}]})"));
  learn(estimate("banana and apple"));
  // Banana still shows 105, so the 90 of "BANANA" neither replaced it nor added a second product;
  // Apple comes first only through the sorting.
  EXPECT_EQ(products(), (std::vector<std::string>{"Apple||95|1.000000|piece", first[0], first[1]}));
}

TEST_F(AiEstimateTest, OnlyExactlyFoodTouchesTheProductMemory) {
  // The type goes to the estimate and to learn alike. The estimate succeeds with both items each
  // time, so it is ProductsToRemember that must hold them back, and it compares the case of the
  // letters too.
  for (const char* type : {"exercise", "Food", "FOOD", ""}) {
    SCOPED_TRACE(type);
    fake.Enqueue(TextReply(kBananaAndShake));
    Result<types::AIEstimation> e = estimate("banana", type);
    ASSERT_TRUE(e.ok()) << e.error().message;
    EXPECT_EQ(e->Items.size(), 2u);
    learn(e, type);
  }
  EXPECT_TRUE(products().empty());
}

TEST_F(AiEstimateTest, BrowserLeavingCancelsTheCall) {
  // The default is as slow as the second queued reply, so a further request could not end the test
  // early with a quick answer.
  fake.SetDefault(FakeReply{200, {}, "{}", milliseconds(5000)});
  fake.Enqueue(TextReply(kBananaAndShake));
  fake.Enqueue(FakeReply{200, {}, "{}", milliseconds(5000)});
  ASSERT_TRUE(estimate("warm-up").ok());  // a kept-alive connection is what gets cut

  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread leaving([flag] {
    // The pause gives the request time to get under way, so that the flag cuts a call in progress
    // and not one that has yet to start.
    std::this_thread::sleep_for(milliseconds(100));
    flag->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  Result<types::AIEstimation> e = estimate("banana", "food", flag);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed one returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  leaving.join();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "anthropic API error: POST " + url() + ": context canceled");
  // The reply would take five seconds, so ending within one shows that the call was cut and did
  // not wait for it.
  EXPECT_LT(elapsed, milliseconds(1000));
  // The server's side must see the connection close too; returning early to the caller is not
  // enough.
  EXPECT_TRUE(fake.WaitForHangUps(1, milliseconds(1000)));
  // The warm-up and the cancelled call make two, so the cancelled one was not tried again.
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_TRUE(products().empty());  // the estimator itself stores nothing
}

}  // namespace
}  // namespace tallowen::ai
