/*
 * Turns a text into a grid of modules and draws that grid as terminal text or SVG. EncodeQr copies
 * the library's symbol into a QrCode with the light border already added, so QrText and QrSvg walk
 * the whole square and need no margin of their own. Both only read the grid.
 */
#include "api/qr.h"

#include <errno.h>
#include <qrencode.h>
#include <string.h>

#include <memory>

namespace tallowen::api {

namespace {

constexpr int kQuietZone = 4;

}  // namespace

Result<QrCode> EncodeQr(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> encoded(
      QRcode_encodeData(static_cast<int>(data.size()),
                        reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M),
      QRcode_free);
  if (!encoded) return Error(std::string("qr code: ") + ::strerror(errno));
  QrCode code;
  const int width = encoded->width;
  code.size = width + 2 * kQuietZone;
  // Every module starts light, so only dark ones need copying below; a symbol 21 wide gives size
  // 29 and 841 entries.
  code.dark.assign(static_cast<std::size_t>(code.size * code.size), false);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The library's lowest bit of each module byte is its colour.
      if (encoded->data[y * width + x] & 1) {
        code.dark[static_cast<std::size_t>((y + kQuietZone) * code.size + x + kQuietZone)] = true;
      }
    }
  }
  return code;
}

std::string QrText(const QrCode& code, bool colours) {
  std::string out;
  for (int y = 0; y < code.size; y += 2) {
    if (colours) out += "\x1b[30;107m";
    for (int x = 0; x < code.size; ++x) {
      const bool top = code.Dark(x, y);
      // An odd size leaves the last line without a lower row: with size 29, y = 28 has no row 29,
      // so its lower half is light.
      const bool bottom = y + 1 < code.size && code.Dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    if (colours) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

std::string QrSvg(const QrCode& code) {
  const std::string n = std::to_string(code.size);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + n + "\" height=\"" + n +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size;) {
      if (!code.Dark(x, y)) {
        ++x;
        continue;
      }
      // Adjacent dark modules in a row become one rectangle: x 4 to 10 dark in row 4 gives "M4
      // 4h7v1h-7z".
      int run = 1;
      while (x + run < code.size && code.Dark(x + run, y)) ++run;
      const std::string len = std::to_string(run);
      out += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + len + "v1h-" + len + "z";
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace tallowen::api
