/*
 * Runs one input through the steps that turn a model reply into items and reports the first
 * property that fails, or "" when none does. The raw input is first treated as if it were a
 * block's text; then it is decoded as a whole reply, and each block found goes through the same
 * text checks. Those checks follow the client's order of trimming, fence removal and parsing, and
 * a parsed estimation is then written and parsed once more.
 */
#include <string>
#include <string_view>
#include <vector>

#include "ai/estimate_parse.h"
#include "ai/messages_client.h"
#include "fuzz/targets.h"
#include "json/writer.h"
#include "types/json_forms.h"
#include "types/types.h"

namespace tallowen::fuzz {
namespace {

bool same(const types::AIEstimation& a, const types::AIEstimation& b) {
  // Equal sizes are settled first, so indexing b with a's positions stays in range. Items are
  // compared by position: the same items in another order count as different.
  if (a.Items.size() != b.Items.size()) return false;
  for (std::size_t i = 0; i < a.Items.size(); ++i) {
    const types::AIEstimationItem& x = a.Items[i];
    const types::AIEstimationItem& y = b.Items[i];
    if (x.Name != y.Name || x.Brand != y.Brand || x.Kcal != y.Kcal ||
        x.ServingSize != y.ServingSize || x.ServingUnit != y.ServingUnit) {
      return false;
    }
  }
  return true;
}

// The steps the estimator applies to a reply's first text block.
std::string checkText(std::string_view text) {
  const std::string trimmed = ai::TrimSpace(text);
  // The result must be one unbroken piece of the input. Input of blanks alone trims to "", which
  // is found at 0 and passes.
  if (text.find(trimmed) == std::string_view::npos) return "trimming changed the text inside";
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  if (!trimmed.empty() && (kBlanks.find(trimmed.front()) != std::string_view::npos ||
                           kBlanks.find(trimmed.back()) != std::string_view::npos)) {
    return "trimming left a blank";
  }
  if (ai::TrimSpace(trimmed) != trimmed) return "trimming twice trims more";

  const std::string unfenced = ai::StripFence(trimmed);
  if (trimmed.rfind("```", 0) != 0) {
    if (unfenced != trimmed) return "text without a leading fence was changed";
  } else {
    // Even a bare "```" must shrink: its only fence is also the last one, so the cut leaves 0 of 3
    // bytes.
    if (unfenced.size() >= trimmed.size()) return "a fence was not removed";
    if (ai::TrimSpace(unfenced) != unfenced) return "fence removal left white space";
  }

  Result<types::AIEstimation> estimation = ai::ParseEstimate(unfenced);
  if (!estimation) {
    // Text that does not parse is no failure, as long as the message has its fixed start and ends
    // with the whole text that was parsed.
    const std::string& m = estimation.error().message;
    const std::string tail = " (response: " + unfenced + ")";
    if (m.rfind("failed to parse AI response: json: ", 0) != 0 || m.size() < tail.size() ||
        m.compare(m.size() - tail.size(), tail.size(), tail) != 0) {
      return "unexpected message: " + m;
    }
    return "";
  }

  // The estimation as replies write it must decode to the same items.
  json::Writer w;
  types::WriteJSON(w, *estimation);
  Result<std::string> written = std::move(w).Finish();
  if (!written) return "a decoded estimation cannot be written: " + written.error().message;
  Result<types::AIEstimation> back = ai::ParseEstimate(*written);
  if (!back) return "written estimation does not decode: " + back.error().message;
  if (!same(*back, *estimation)) return "written estimation decodes different: " + *written;
  return "";
}

}  // namespace

std::string EstimateReply(std::string_view data) {
  // This reaches the parser with inputs that are no valid reply at all, which the decoder below
  // would turn away.
  if (std::string f = checkText(data); !f.empty()) return f;
  Result<std::vector<ai::ContentBlock>> blocks = ai::DecodeContent(data);
  if (!blocks) {
    if (blocks.error().message.rfind("unreadable reply: ", 0) != 0) {
      return "unexpected message: " + blocks.error().message;
    }
    return "";
  }
  for (const ai::ContentBlock& block : *blocks) {
    if (std::string f = checkText(block.Text); !f.empty()) return f;
  }
  return "";
}

}  // namespace tallowen::fuzz
