#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tallowen::json {

// Builds one JSON text in the exact form that replies use: keys in the order
// written; <, > and & as \u003c, \u003e, \u0026; U+2028/U+2029 escaped;
// invalid UTF-8 as \ufffd; control characters as \n \r \t \b \f or \u00XX;
// doubles in their shortest round-trip form, plain from 1e-6 to below 1e21
// (a whole double without a point: 80) and exponent form outside (1e-7,
// 1e+21); time stamps as RFC 3339 texts. Commas are placed by the writer.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Double(double v);  // a NaN or infinity makes Finish fail
  void Bool(bool v);
  void Null();
  void Time(const base::Timestamp& ts);

  // The text written so far, or an error such as "json: unsupported value:
  // NaN" when a value could not be encoded.
  Result<std::string> Finish() &&;

 private:
  void beforeValue();

  std::string out_;
  std::string error_;
  bool needComma_ = false;
};

// The shortest decimal digits that read back to `v`, in JSON's layout; NaN,
// +Inf or -Inf for a value that JSON cannot hold.
std::string FormatDouble(double v);

}  // namespace tallowen::json
