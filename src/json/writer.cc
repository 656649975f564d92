#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/decimal.h"

namespace tallowen::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes \uXXXX at p and returns its end.
char* putEscape(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(code >> 12) & 0xF];
  p[3] = kHex[(code >> 8) & 0xF];
  p[4] = kHex[(code >> 4) & 0xF];
  p[5] = kHex[code & 0xF];
  return p + 6;
}

// For each ASCII byte: 0 when it is copied as it is, else the letter of its
// two-character escape (\n) or 'u' for a \u00XX escape. Bytes from 0x80 on
// are looked at as UTF-8.
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// Whether some byte of x is zero (exact as a whole, not per byte).
constexpr bool hasZeroByte(std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; }

// Whether all eight bytes are ASCII that is copied as it is: none from 0x80
// on, none below 0x20, and none of " \ < > &.
constexpr bool allPlain(std::uint64_t w) {
  if ((w & kHigh) != 0) return false;
  if ((((w - 0x20 * kOnes) & ~w & kHigh)) != 0) return false;  // a byte below 0x20
  for (const char c : {'"', '\\', '<', '>', '&'}) {
    if (hasZeroByte(w ^ (static_cast<std::uint64_t>(c) * kOnes))) return false;
  }
  return true;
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

// Appends `lead` (unless 0), s quoted and escaped, then `trail` (unless 0).
// The text is put together in a buffer on the stack and appended a buffer at
// a time: a byte costs a store, not a call on the string.
void appendQuoted(std::string& out, char lead, std::string_view s, char trail) {
  char buf[512];
  // Past this point the longest piece (eight plain bytes) and the closing
  // characters might not fit any more.
  char* const limit = buf + sizeof buf - 10;
  char* p = buf;
  if (lead != 0) *p++ = lead;
  *p++ = '"';
  const char* const data = s.data();
  std::size_t i = 0;
  while (i < s.size()) {
    if (p > limit) {
      out.append(buf, p);
      p = buf;
    }
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (allPlain(word)) {
        std::memcpy(p, &word, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      const char esc = kAsciiEscape[c];
      if (esc == 0) {
        *p++ = static_cast<char>(c);
      } else if (esc == 'u') {
        p = putEscape(p, c);
      } else {
        p[0] = '\\';
        p[1] = esc;
        p += 2;
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8Length(s, i, &bad);
    if (len == 0) {
      p = putEscape(p, 0xFFFD);
      i += bad;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(data[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(data[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in some script parsers.
      p = putEscape(p, 0x2028 + (static_cast<unsigned char>(data[i + 2]) - 0xA8));
      i += len;
    } else {
      for (std::size_t k = 0; k < len; ++k) *p++ = data[i + k];
      i += len;
    }
  }
  *p++ = '"';
  if (trail != 0) *p++ = trail;
  out.append(buf, p);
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
  appendQuoted(out_, needComma_ ? ',' : 0, key, ':');
  needComma_ = false;
}

void Writer::String(std::string_view s) {
  appendQuoted(out_, needComma_ ? ',' : 0, s, 0);
  needComma_ = true;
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

// A stamp holds only digits, '-', ':', '.', 'T', 'Z' and '+': nothing to escape.
void Writer::Time(const base::Timestamp& ts) {
  char buf[base::kRFC3339Max + 3];
  char* p = buf;
  if (needComma_) *p++ = ',';
  needComma_ = true;
  *p++ = '"';
  p = base::WriteRFC3339(ts, p);
  *p++ = '"';
  out_.append(buf, p);
}

Result<std::string> Writer::Finish() && {
  if (!error_.empty()) return Error(std::move(error_));
  return std::move(out_);
}

}  // namespace tallowen::json
