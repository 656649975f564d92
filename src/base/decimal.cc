/*
 * Splits a double into sign, shortest digits and decimal exponent, and lays those parts out as
 * exponent or plain notation. ShortestDecimal makes the Decimal; either form can then be built
 * from it without touching the double again.
 */
#include "base/decimal.h"

#include <charconv>
#include <cstdlib>

namespace tallowen::base {

// v must be finite, as the text is split at its 'e'. Zero gives the digits "0" with exponent 0,
// and -0.0 keeps its sign.
Decimal ShortestDecimal(double v) {
  // to_chars gives "-d.ddde±XX" with the shortest digits that read back;
  // its fixed form would print every digit of a large double instead.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);

  Decimal d;
  // atoi takes the sign and leading zeros, so "+06" is 6; it needs the copy because a view has no
  // terminator.
  d.exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (!mantissa.empty() && mantissa[0] == '-') {
    d.negative = true;
    mantissa.remove_prefix(1);
  }
  for (const char c : mantissa) {
    if (c != '.') d.digits += c;
  }
  return d;
}

std::string ExponentForm(const Decimal& d, int minExponentDigits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  const std::string mag = std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  if (static_cast<int>(mag.size()) < minExponentDigits) {
    out.append(static_cast<std::size_t>(minExponentDigits) - mag.size(), '0');
  }
  return out + mag;
}

std::string PlainForm(const Decimal& d, std::string_view wholeSuffix) {
  std::string out = d.negative ? "-" : "";
  if (d.exponent < 0) {
    // Digits "15" with exponent -3 get two zeros after the point: 0.0015.
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    return out + d.digits;
  }
  // The count of digits before the point. "8" with exponent 1 has whole 2 and is filled up to 80,
  // while "725" is split into 72.5.
  const std::size_t whole = static_cast<std::size_t>(d.exponent) + 1;
  if (d.digits.size() <= whole) {
    out += d.digits;
    out.append(whole - d.digits.size(), '0');
    out += wholeSuffix;
  } else {
    out.append(d.digits, 0, whole);
    out += '.';
    out.append(d.digits, whole, std::string::npos);
  }
  return out;
}

}  // namespace tallowen::base
