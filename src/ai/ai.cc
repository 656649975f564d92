#include "ai/ai.h"

#include <utility>

#include "ai/estimate_parse.h"
#include "ai/messages_client.h"

namespace tallowen::ai {

std::vector<types::Product> ProductsToRemember(const types::AIEstimation& estimation,
                                               const std::string& entryType) {
  std::vector<types::Product> products;
  if (entryType != types::kFood) return products;
  for (const types::AIEstimationItem& item : estimation.Items) {
    types::Product& product = products.emplace_back();
    product.Name = item.Name;
    product.Brand = item.Brand;
    product.ServingSize = item.ServingSize;
    product.ServingUnit = item.ServingUnit;
    product.KcalPerServing = item.Kcal;
    product.Nutrients = item.Nutrients;
    product.Source = "ai";
  }
  return products;
}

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
  if (Status s = CheckMacros(*estimation); !s) return s.error();
  return estimation;
}

}  // namespace tallowen::ai
