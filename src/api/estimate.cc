#include <cstddef>
#include <string>
#include <string_view>

#include "api/entry_fields.h"
#include "api/handlers.h"
#include "api/reply.h"
#include "base/log.h"

namespace tallowen::api {
namespace {

// The most base64 text of an image that the model service takes.
constexpr std::size_t kMaxImageBase64Bytes = 5242880;

bool isImageType(std::string_view type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/gif" ||
         type == "image/webp";
}

// Whether the text is base64 as the service reads it: the standard alphabet
// in groups of four, padded with at most two '=' at the very end, without
// blanks or line breaks, and not empty.
bool isBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  if (padding == 1 && text.back() != '=') return false;  // "x=" before the last byte
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The reply text for a request that is refused before the model is asked,
// with its status; empty when it may be sent.
struct Refusal {
  int status = 0;
  std::string error;
};

Refusal judge(const types::EstimateRequest& r) {
  if (r.Type != types::kFood && r.Type != types::kExercise) return {400, "invalid type"};
  if (std::string error = descriptionLengthError(r.Description); !error.empty()) {
    return {400, error};
  }
  // The user's words go to the service as a description does.
  if (r.Correction.size() > kMaxDescriptionBytes) {
    return {400, "correction is too long (at most " + std::to_string(kMaxDescriptionBytes) +
                     " bytes)"};
  }
  if (r.Description.empty() && !r.Image) return {400, "description or image is required"};
  if (!r.Image) return {};
  if (!isImageType(r.Image->MediaType)) return {400, "unsupported image type"};
  if (!isBase64(r.Image->Data)) return {400, "invalid image"};
  if (r.Image->Data.size() > kMaxImageBase64Bytes) {
    return {413, "image too large (at most 5 MB)"};
  }
  return {};
}

}  // namespace

// Asks the model and answers with its items; nothing is stored and the
// product memory learns nothing. The image goes only into the request to
// the service: no message or log line here carries it.
void Handler::handleEstimate(const http::Request& req, http::Response& res) {
  types::EstimateRequest body;
  if (!types::ReadJSON(req.body, &body)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (body.Type.empty()) body.Type = types::kFood;
  if (Refusal refused = judge(body); refused.status != 0) {
    writeError(res, refused.status, refused.error);
    return;
  }

  Result<types::AIEstimation> estimate = ai.Estimate(req.cancelled, body);
  if (!estimate) {
    base::Log("AI estimation error: " + estimate.error().message);
    writeError(res, 500, "failed to estimate calories: " + estimate.error().message);
    return;
  }
  // Energy burned has no macros, whatever the reply says, as when it is added.
  if (body.Type != types::kFood) {
    for (types::AIEstimationItem& item : estimate->Items) item.Nutrients = {};
  }
  writeJSON(res, 200, *estimate);
}

}  // namespace tallowen::api
