#include "base/log.h"

#include <cstdio>
#include <string>

#include "base/clock.h"

namespace tallowen::base {

void Log(std::string_view message) {
  const Timestamp now = Now();
  std::string date = FormatDate(now);
  for (char& c : date) {
    if (c == '-') c = '/';
  }
  const std::string stamp = FormatRFC3339(now);  // ...THH:MM:SS...
  std::string line = date + " " + stamp.substr(11, 8) + " ";
  line.append(message);
  line += '\n';
  // One write per line, so that lines of concurrent requests never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tallowen::base
