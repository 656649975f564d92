#include <cmath>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/targets.h"
#include "types/types.h"

namespace tallowen::fuzz {
namespace {

// Equal numbers, counting two NaNs as equal and telling -0 from 0.
bool sameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

bool same(const types::Config& a, const types::Config& b) {
  return a.AnthropicAPIKey == b.AnthropicAPIKey && sameNumber(a.CurrentWeightKg, b.CurrentWeightKg) &&
         sameNumber(a.TargetWeightKg, b.TargetWeightKg) && a.HeightCm == b.HeightCm &&
         a.Age == b.Age && a.Sex == b.Sex && a.ActivityLevel == b.ActivityLevel &&
         sameNumber(a.WeeklyLossKg, b.WeeklyLossKg) && a.ListenAddr == b.ListenAddr;
}

}  // namespace

std::string SettingsFile(std::string_view data) {
  types::Config cfg;
  cfg.Age = -1;  // Parse starts from the defaults whatever it is given
  const Status s = config::Parse(data, &cfg);
  if (!s) {
    if (s.message().rfind("toml: ", 0) != 0) return "unexpected message: " + s.message();
    return "";
  }
  if (cfg.ListenAddr.empty()) return "an empty listen address was kept";

  // What Save would write must load back as the same settings.
  const std::string saved = config::Format(cfg);
  types::Config back;
  if (Status r = config::Parse(saved, &back); !r) {
    return "the saved form does not load: " + r.message() + "\n" + saved;
  }
  if (!same(back, cfg)) return "the saved form loads different settings:\n" + saved;
  if (config::Format(back) != saved) return "saving twice gives different text:\n" + saved;
  return "";
}

}  // namespace tallowen::fuzz
