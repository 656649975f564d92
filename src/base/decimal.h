#pragma once

#include <string>
#include <string_view>

namespace tallowen::base {

// The shortest decimal digits that read back to a finite double.
struct Decimal {
  bool negative = false;
  std::string digits;  // without a point: "15" for 1.5e+06
  int exponent = 0;    // of the first digit: 1.5e+06 has 6
};

Decimal ShortestDecimal(double v);

// The digits with a point after the first, "e", the exponent's sign and at
// least minExponentDigits digits: 1.5e+06 (2), 1e-7 (1).
std::string ExponentForm(const Decimal& d, int minExponentDigits);

// Plain decimal notation; wholeSuffix is appended when no point was needed
// ("80" + ".0").
std::string PlainForm(const Decimal& d, std::string_view wholeSuffix);

}  // namespace tallowen::base
