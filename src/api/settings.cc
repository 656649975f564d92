#include "api/handlers.h"
#include "api/reply.h"
#include "config/config.h"

namespace tallowen::api {

void Handler::handleGetSettings(const http::Request&, http::Response& res) {
  writeJSON(res, 200, settingsCopy());
}

void Handler::handleUpdateSettings(const http::Request& req, http::Response& res) {
  types::SettingsRequest body;
  if (!types::ReadJSON(req.body, &body)) {
    writeError(res, 400, "invalid request body");
    return;
  }
  // The key goes out as a header value: a line break in it would add
  // headers of the sender's choosing to every request to the service.
  if (body.AnthropicAPIKey && !config::IsSendableAPIKey(*body.AnthropicAPIKey)) {
    writeError(res, 400, "invalid API key");
    return;
  }

  if (body.ProteinGPerKg && !(*body.ProteinGPerKg > 0 && *body.ProteinGPerKg <= 5)) {
    writeError(res, 400, "protein_g_per_kg must be above 0 and at most 5");
    return;
  }

  types::Config reply;
  // The running record keeps the new values even when the file cannot be
  // written; the user is told the file still holds the old ones.
  const Status saved = cfg.Update(
      [&body](types::Config& c) -> Result<bool> {
        if (body.CurrentWeightKg) c.CurrentWeightKg = *body.CurrentWeightKg;
        if (body.TargetWeightKg) c.TargetWeightKg = *body.TargetWeightKg;
        if (body.HeightCm) c.HeightCm = *body.HeightCm;
        if (body.Age) c.Age = *body.Age;
        if (body.Sex) c.Sex = *body.Sex;
        if (body.ActivityLevel) c.ActivityLevel = *body.ActivityLevel;
        if (body.WeeklyLossKg) c.WeeklyLossKg = *body.WeeklyLossKg;
        if (body.AnthropicAPIKey) c.AnthropicAPIKey = *body.AnthropicAPIKey;
        if (body.ProteinGPerKg) c.ProteinGPerKg = *body.ProteinGPerKg;
        return true;
      },
      &reply);
  if (!saved) {
    writeError(res, 500, "failed to save config: " + saved.message());
    return;
  }
  writeJSON(res, 200, reply);
}

}  // namespace tallowen::api
