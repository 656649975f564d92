#include "ai/ai.h"

#include <optional>
#include <utility>

#include "ai/estimate_parse.h"
#include "ai/messages_client.h"

namespace tallowen::ai {
namespace {

// Remembers every food item that the product memory does not know yet. A
// failed lookup counts as not found; a failed save only loses a suggestion.
void rememberProducts(db::DB& db, const types::AIEstimation& estimation) {
  for (const types::AIEstimationItem& item : estimation.Items) {
    Result<std::optional<types::Product>> found = db.FindProduct(item.Name, item.Brand);
    if (found && found->has_value()) continue;
    types::Product product;
    product.Name = item.Name;
    product.Brand = item.Brand;
    product.ServingSize = item.ServingSize;
    product.ServingUnit = item.ServingUnit;
    product.KcalPerServing = item.Kcal;
    product.Source = "ai";
    // The estimate stands without the suggestion; nothing to report.
    static_cast<void>(db.SaveProduct(std::move(product)));
  }
}

}  // namespace

Result<types::AIEstimation> Client::EstimateCalories(const base::CancelFlag& ctx,
                                                     const std::string& description,
                                                     const std::string& entryType) {
  std::string key = cfg_.APIKey();
  if (key.empty()) return Error("Anthropic API key not configured - go to settings to add it");
  // A key from a hand-edited file may hold what no header value may.
  if (!config::IsSendableAPIKey(key)) {
    return Error("Anthropic API key holds characters that cannot be sent - go to settings to "
                 "enter it again");
  }

  const MessagesClient client(std::move(key), endpoint_);
  Result<std::string> body = RequestBody(UserMessage(entryType, description));
  if (!body) return body.error().WithPrefix("anthropic API error: ");

  Result<std::vector<ContentBlock>> blocks = client.CreateMessage(ctx, *body);
  if (!blocks) return blocks.error().WithPrefix("anthropic API error: ");
  if (blocks->empty()) return Error("empty response from API");

  Result<types::AIEstimation> estimation =
      ParseEstimate(StripFence(TrimSpace(blocks->front().Text)));
  if (!estimation) return estimation;
  // Nothing of an estimate with an implausible figure is kept.
  if (Status s = CheckKcal(*estimation); !s) return s.error();
  if (entryType == types::kFood) rememberProducts(db_, *estimation);
  return estimation;
}

}  // namespace tallowen::ai
