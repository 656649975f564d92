#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "base/decimal.h"

namespace tallowen::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is
// none. `*bad` receives how many bytes form the maximal invalid prefix, so
// that a truncated sequence becomes one replacement character and every
// other stray byte one each.
std::size_t utf8Length(std::string_view s, std::size_t i, std::size_t* bad) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t got = 0;
  while (got < need && i + 1 + got < s.size()) {
    const unsigned char next = static_cast<unsigned char>(s[i + 1 + got]);
    const bool ok = got == 0 ? (next >= lo && next <= hi) : isContinuation(next);
    if (!ok) break;
    ++got;
  }
  if (got == need) return need + 1;
  *bad = got + 1;
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8Length(s, i, &bad);
    if (len == 0) {
      out += "\\ufffd";
      i += bad;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const base::Decimal d = base::ShortestDecimal(v);
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) return base::ExponentForm(d, 1);
  return base::PlainForm(d, "");
}

void Writer::beforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  needComma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  needComma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void Writer::Key(std::string_view key) {
  if (needComma_) out_ += ',';
  appendString(out_, key);
  out_ += ':';
  needComma_ = false;
}

void Writer::String(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  beforeValue();
  const std::string text = FormatDouble(v);
  if (!std::isfinite(v) && error_.empty()) error_ = "json: unsupported value: " + text;
  out_ += text;
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Time(const base::Timestamp& ts) { String(base::FormatRFC3339(ts)); }

Result<std::string> Writer::Finish() && {
  if (!error_.empty()) return Error(std::move(error_));
  return std::move(out_);
}

}  // namespace tallowen::json
