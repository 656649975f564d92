#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::testing {

// A QR code as rows of modules, true for dark.
using QrModules = std::vector<std::vector<bool>>;

// The modules of a code drawn as terminal text: each line two module rows in
// the block characters U+2580, U+2584, U+2588 and blanks (a drawn part is
// dark); escape sequences are skipped. Empty when a line holds anything else.
QrModules ModulesFromText(std::string_view text);

// The modules of an SVG code whose dark modules are one path of
// "M<x> <y>h<n>v1h-<n>z" runs in a square of viewBox "0 0 <n> <n>".
QrModules ModulesFromSvg(std::string_view svg);

// What the system's QR reader (zbarimg, of zbar-tools) reads in an image of
// the modules, or nullopt with the reason in `why`.
std::optional<std::string> DecodeQr(const QrModules& modules, std::string* why);

}  // namespace tallowen::testing
