/*
 * Carries out an estimate from request to checked items. Both public methods build the user
 * message and hand it to ask, which tests the key before anything is sent, makes the call, and
 * then trims, unfences, parses and range-checks the first block of the reply. A failure at any
 * step gives an error and no partial estimate. ProductsToRemember is separate from the client and
 * only maps the items of a finished estimate.
 */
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
    // Each item gives one product in the same order, so repeated items stay repeated here.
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
  return ask(ctx, UserMessage(entryType, description), nullptr);
}

Result<types::AIEstimation> Client::Estimate(const base::CancelFlag& ctx,
                                             const types::EstimateRequest& request) {
  // The pointer refers into the request, which must therefore outlive the call.
  return ask(ctx, UserMessage(request), request.Image ? &*request.Image : nullptr);
}

Result<types::AIEstimation> Client::ask(const base::CancelFlag& ctx,
                                        const std::string& userMessage,
                                        const types::EstimateImage* image) {
  // Read once per call, so a newly saved key applies to the next estimate, while this one uses the
  // same key for the check, the request and the error texts.
  std::string key = cfg_.APIKey();
  if (key.empty()) return Error("Anthropic API key not configured - go to settings to add it");
  // A key from a hand-edited file may hold what no header value may.
  if (!config::IsSendableAPIKey(key)) {
    return Error("Anthropic API key holds characters that cannot be sent - go to settings to "
                 "enter it again");
  }

  const MessagesClient client(key, endpoint_);
  Result<std::string> body = RequestBody(userMessage, image);
  if (!body) return body.error().WithPrefix("anthropic API error: ");

  Result<std::vector<ContentBlock>> blocks = client.CreateMessage(ctx, *body);
  if (!blocks) {
    // This error is recognised by its exact text, so it must arrive here without a prefix, and it
    // is passed on without one.
    if (blocks.error().message == kReplyTooLarge) return blocks.error();
    return blocks.error().WithPrefix("anthropic API error: ");
  }
  // front() below needs at least one block.
  if (blocks->empty()) return Error("empty response from API");

  // The model's text and the names in it reach the messages below.
  Result<types::AIEstimation> estimation =
      ParseEstimate(StripFence(TrimSpace(blocks->front().Text)));
  if (!estimation) return Error(ServiceText(estimation.error().message, key));
  // Nothing of an estimate with an implausible figure is kept.
  if (Status s = CheckKcal(*estimation); !s) return Error(ServiceText(s.message(), key));
  if (Status s = CheckMacros(*estimation); !s) return Error(ServiceText(s.message(), key));
  return estimation;
}

}  // namespace tallowen::ai
