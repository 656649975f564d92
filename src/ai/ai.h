#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ai/messages_client.h"
#include "base/cancel.h"
#include "base/result.h"
#include "config/shared.h"
#include "types/types.h"

namespace tallowen::ai {

// The calorie estimator: turns a free-text description into estimated items
// through the Messages API. It keeps no state between estimates, writes
// nothing to the store (the add stores the estimate's entries and products
// in one transaction) and may be used from any thread.
class Client {
 public:
  // Requests go to `endpoint`.
  Client(config::Shared& cfg, Endpoint endpoint)
      : cfg_(cfg), endpoint_(std::move(endpoint)) {}

  // Sends one request with the key from the settings and decodes the reply.
  // None leaves the process while the key is empty or holds a byte outside
  // 0x21-0x7E. `ctx` aborts the
  // model call when it fires.
  Result<types::AIEstimation> EstimateCalories(const base::CancelFlag& ctx,
                                               const std::string& description,
                                               const std::string& entryType);

  // The same for an estimate request: its text (UserMessage) after its
  // image, when it has one. The request is sent as given; the caller judges
  // it first.
  Result<types::AIEstimation> Estimate(const base::CancelFlag& ctx,
                                       const types::EstimateRequest& request);

 private:
  // Sends the text and image, as RequestBody builds them, and decodes the
  // reply.
  Result<types::AIEstimation> ask(const base::CancelFlag& ctx, const std::string& userMessage,
                                  const types::EstimateImage* image);

  config::Shared& cfg_;
  const Endpoint endpoint_;
};

// What an add of this estimate teaches the product memory: for "food"
// exactly, every item as a product of source "ai"; for any other type,
// nothing. DB::AddEntries stores those it does not know yet.
std::vector<types::Product> ProductsToRemember(const types::AIEstimation& estimation,
                                               const std::string& entryType);

}  // namespace tallowen::ai
