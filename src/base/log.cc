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
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    auto b = static_cast<unsigned char>(c);
    // The C1 controls U+0080-U+009F, written in UTF-8, are controls too.
    const bool c1 = b == 0xC2 && i + 1 < message.size() &&
                    (static_cast<unsigned char>(message[i + 1]) & 0xE0) == 0x80;
    if (c1) b = static_cast<unsigned char>(message[++i]);
    if (!c1 && b >= 0x20 && b != 0x7F) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\u00";
      line += kHex[b >> 4];
      line += kHex[b & 0xF];
    }
  }
  line += '\n';
  // One write per line, so that lines of concurrent requests never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tallowen::base
