#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// The bodies of the fuzz programs, shared with the test that replays their
// corpora. Each runs one input through the real code and checks properties
// that must hold for every input; it returns "" when they hold, else a
// description of the one that broke. A crash is a failure too, of course.
namespace tallowen::fuzz {

// Request bodies: types::ReadJSON for the settings, entry and weigh-in
// records. A failed read leaves the record untouched and says why; a
// successful one gives the same record when the body is followed by other
// bytes, and the record written back as JSON reads back equal.
std::string RequestBody(std::string_view data);

// Settings files: config::Parse. A read that succeeds gives a record whose
// saved form (config::Format) reads back equal.
std::string SettingsFile(std::string_view data);

// The router over the application's route table with stand-in handlers.
// The input is lines: the method, the target, then "name:value" headers.
// A redirect's Location is canonical and routes without another redirect;
// a routed path is clean; a 405's Allow lists methods that are routed; the
// catch-all page route leaves no path without a route.
std::string Router(std::string_view data);

// The estimator's reply steps: the Messages API reply decoder and, for the
// input itself and each block's text, trimming, fence removal and decoding.
// Trimming is idempotent and removes only a prefix and a suffix; fence
// removal leaves text without a leading fence alone; a decoded estimation
// written as JSON decodes back equal.
std::string EstimateReply(std::string_view data);

// For the fuzz programs: a broken property stops the run like a crash.
inline void AbortOnFailure(const std::string& failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "property broken: %s\n", failure.c_str());
  std::abort();
}

}  // namespace tallowen::fuzz
