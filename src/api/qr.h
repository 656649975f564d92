#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tallowen::api {

// A QR code as its square of modules, the quiet zone of four light modules
// around it included.
struct QrCode {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row, size * size

  bool Dark(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// Encodes a text byte for byte, with error correction level M, through the
// system's QR library. Fails for a text too long for any QR code.
Result<QrCode> EncodeQr(std::string_view text);

// The code for a terminal: two module rows per line drawn with the block
// characters U+2580, U+2584 and U+2588, where a drawn part is a dark module.
// With `colours`, each line is wrapped in escape codes for black on white,
// so that it reads the same on a dark terminal.
std::string QrText(const QrCode& code, bool colours);

// The code as one SVG element with one unit per module: a white square and
// the dark modules as one black path, in rows of "M<x> <y>h<n>v1h-<n>z".
std::string QrSvg(const QrCode& code);

}  // namespace tallowen::api
