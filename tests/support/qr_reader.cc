/*
 * Turns a drawn QR code into a grid of dark and light modules and has zbarimg read that grid back
 * as text. Two parsers, one for terminal text and one for SVG, give the same form of grid and
 * return an empty one for input they can't use. The decoder answers an empty grid with a reason
 * instead of running the reader. Otherwise it writes the grid as an image into a temporary folder,
 * which goes away when the call returns.
 */
#include "support/qr_reader.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"

namespace tallowen::testing {

// One text line gives two module rows: U+2580, blank, U+2588 becomes dark, light, dark above
// light, light, dark.
QrModules ModulesFromText(std::string_view text) {
  QrModules rows;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      // In "\x1b[0m" the scan stops at the "m" and the step after it moves past. A sequence cut
      // off by the line's end leaves i beyond the size, which ends the loop.
      if (line[i] == '\x1b') {  // an escape sequence up to its final letter
        while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
        ++i;
        continue;
      }
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      // Each block character takes three bytes in UTF-8. Near the line's end substr gives fewer,
      // which match no glyph, so the whole text is refused.
      const std::string_view glyph = line.substr(i, 3);
      if (glyph == "\u2580" || glyph == "\u2584" || glyph == "\u2588") {
        top.push_back(glyph != "\u2584");
        bottom.push_back(glyph != "\u2580");
        i += 3;
        continue;
      }
      return {};
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  return rows;
}

QrModules ModulesFromSvg(std::string_view svg) {
  const std::string text(svg);
  std::smatch box;
  if (!std::regex_search(text, box, std::regex(R"(viewBox="0 0 (\d+) \d+")"))) return {};
  const int size = std::stoi(box[1]);
  QrModules rows(size, std::vector<bool>(size, false));
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-\d+z)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), run); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    // The bounds cut a run that leaves the square: at size 21, "M18 0h7" darkens columns 18 to 20.
    for (int i = 0; i < n && y < size && x + i < size; ++i) rows[y][x + i] = true;
  }
  return rows;
}

std::optional<std::string> DecodeQr(const QrModules& modules, std::string* why) {
  if (modules.empty()) {
    *why = "no modules";
    return std::nullopt;
  }
  // A grey-scale PGM, eight pixels to a module.
  constexpr int kScale = 8;
  TempDir dir;
  const std::string path = dir.File("code.pgm");
  {
    // The inner block closes the stream, so the image is fully written out before zbarimg opens
    // it.
    std::ofstream out(path, std::ios::binary);
    const std::size_t width = modules[0].size() * kScale;
    out << "P5\n" << width << " " << modules.size() * kScale << "\n255\n";
    for (const std::vector<bool>& row : modules) {
      std::string line;
      for (bool dark : row) line.append(kScale, dark ? '\0' : '\xff');
      // The header promises the first row's width, so shorter rows are filled up with white and
      // longer ones cut.
      line.resize(width, '\xff');
      for (int i = 0; i < kScale; ++i) out << line;
    }
  }
  const std::string errors = dir.File("errors");
  FILE* reader =
      ::popen(("zbarimg --quiet --raw '" + path + "' 2>'" + errors + "'").c_str(), "r");
  if (reader == nullptr) {
    *why = "cannot start zbarimg";
    return std::nullopt;
  }
  std::string output;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, reader)) output.append(buffer, n);
  // The status is that of the shell popen starts, which exits with 127 when it can't find the
  // command.
  const int status = ::pclose(reader);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = WIFEXITED(status) && WEXITSTATUS(status) == 127
               ? "zbarimg is missing: run scripts/install-deps --test"
               : "zbarimg read nothing: " + output + ReadFile(errors);
    return std::nullopt;
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace tallowen::testing
