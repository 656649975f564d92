#include <mutex>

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

  types::Config reply;
  {
    // Held from the first change to the copy for the reply, so that no
    // reader sees a half-applied change and two saves never overlap.
    std::lock_guard<std::mutex> lock(cfg.cfgMutex);
    types::Config& c = cfg.cfg;
    if (body.CurrentWeightKg) c.CurrentWeightKg = *body.CurrentWeightKg;
    if (body.TargetWeightKg) c.TargetWeightKg = *body.TargetWeightKg;
    if (body.HeightCm) c.HeightCm = *body.HeightCm;
    if (body.Age) c.Age = *body.Age;
    if (body.Sex) c.Sex = *body.Sex;
    if (body.ActivityLevel) c.ActivityLevel = *body.ActivityLevel;
    if (body.WeeklyLossKg) c.WeeklyLossKg = *body.WeeklyLossKg;
    if (body.AnthropicAPIKey) c.AnthropicAPIKey = *body.AnthropicAPIKey;

    // The running record keeps the new values even when the file cannot be
    // written; the user is told the file still holds the old ones.
    if (Status s = config::Save(c); !s) {
      writeError(res, 500, "failed to save config: " + s.message());
      return;
    }
    c.HasAPIKey = !c.AnthropicAPIKey.empty();
    reply = c;
  }
  writeJSON(res, 200, reply);
}

}  // namespace tallowen::api
