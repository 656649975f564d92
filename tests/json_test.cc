/*
 * Pins the JSON writer's output byte for byte and the reader's rules for matching keys, converting
 * values and reporting errors. On the writing side, calls are made in document order and the text
 * or the first error comes out of Finish(), which is called on an rvalue and so ends that writer's
 * use. On the reading side, a local struct hands out bindings that point at its own members, and a
 * read call fills them from the text. String escaping is also compared with a slower encoder kept
 * here. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tallowen::json {
namespace {

// Taking value() directly presumes success, so broken UTF-8 has to come out as replacement
// characters and not as an error.
std::string OneString(std::string_view s) {
  Writer w;
  w.String(s);
  return std::move(w).Finish().value();
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xA8b"
  // would be a single escape. The row with a NUL passes its length, as the text would otherwise
  // end at the first byte.
  const Case cases[] = {
      {"plain and non-ASCII", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"markup characters", "<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"quote and backslash", "a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"short control escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"DEL stays as it is", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
      {"stray continuation byte", "a\x80z", "\"a\\ufffdz\""},
      {"invalid lead bytes", "\xC0\xFF", "\"\\ufffd\\ufffd\""},
      {"truncated sequence is one replacement", "\xE2\x82", "\"\\ufffd\""},
      {"truncated before ASCII", "\xF0\x9F\x98z", "\"\\ufffdz\""},
      {"overlong form", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OneString(c.in), c.want);
  }
}

// The string escaping as it was first written, one byte at a time, kept as
// the reference that the run-copying writer must match byte for byte.
std::string ReferenceString(std::string_view s) {
  // The longest result is a backslash, a 'u', four digits and the terminator, 7 bytes in all, so
  // the buffer fits codes up to 0xFFFF.
  auto escape = [](std::string& out, unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
  };
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast 0xE2 could be negative and take the ASCII branch.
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
        case '<': case '>': case '&': escape(out, c); break;
        default:
          if (c < 0x20) {
            escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Counts the continuation bytes the lead byte calls for. It stays 0 for 0x80 to 0xC1 and 0xF5
    // to 0xFF, which cannot start a valid sequence.
    std::size_t need = 0;
    // These bounds apply to the first continuation byte alone. The narrower ones rule out overlong
    // forms (after E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t got = 0;
    // Stops at the end of the input or at the first byte that doesn't fit, so got is the length of
    // the valid prefix after the lead byte.
    while (need != 0 && got < need && i + 1 + got < s.size()) {
      const unsigned char next = static_cast<unsigned char>(s[i + 1 + got]);
      if (got == 0 ? (next < lo || next > hi) : (next & 0xC0) != 0x80) break;
      ++got;
    }
    if (need == 0 || got < need) {
      out += "\\ufffd";
      // The byte that broke the sequence is left to be read afresh. F0 9F 98 'z' has got = 2, so
      // three bytes become one replacement and the z survives; ED A0 80 has got = 0 each time and
      // gives three.
      i += got + 1;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
      // The two separators differ only in their last byte. Both sides of the comparison are char,
      // so signedness doesn't matter here.
      escape(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 3;
    } else {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    }
  }
  return out + "\"";
}

// Strings and keys give the reference's text: long plain runs with escapes
// at either end and in the middle, and random mixes (a fixed seed) of every
// byte class, valid sequences and broken ones.
TEST(JsonWriterTest, EscapingMatchesReference) {
  const std::string run(5000, 'a');
  std::vector<std::string> inputs = {
      run, "<" + run, run + "\n", run + "\xE2\x80\xA8" + run, run + "\xC3" + run,
      run + std::string(1, '\0') + "\xF0\x9F\x98\x80" + run,
  };
  // Fragments can join up across pieces: "\xE2\x80" followed by "\xA8" makes a line separator that
  // must be escaped, though neither half is one.
  const std::string pieces[] = {
      "a", "Zq ", "/", "~", "\x7f", "\"", "\\", "<", ">", "&", "\n", "\r", "\t", "\b", "\f",
      std::string(1, '\0'), "\x01", "\x1f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xE2\x80", "\xE2", "\xC2", "\xDF",
      "\xE0", "\xE0\x9F\x80", "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x8F", "\xF4\x90\x80\x80",
      "\xF4\x8F\xBF\xBF", "\xF5", "\xC0\xAF", "\xFF", "\x80", "\xBF", "\xA8",
  };
  // The standard fixes this engine's sequence, and the plain remainders below avoid the library
  // distributions, whose results vary between implementations. A failure therefore repeats
  // everywhere.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Every tenth input has 300 to 599 pieces, the others 0 to 23, so empty strings occur too.
    const int n = static_cast<int>(i % 10 == 0 ? 300 + rng() % 300 : rng() % 24);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    inputs.push_back(std::move(s));
  }
  for (const std::string& in : inputs) {
    const std::string want = ReferenceString(in);
    ASSERT_EQ(OneString(in), want) << in.substr(0, 80);
    // The same text goes in as a key, which must be escaped exactly as a value is.
    Writer w;
    w.BeginObject();
    w.Key(in);
    w.Int(1);
    w.EndObject();
    ASSERT_EQ(std::move(w).Finish().value(), "{" + want + ":1}") << in.substr(0, 80);
  }
}

TEST(JsonWriterTest, DoubleForms) {
  struct Case {
    double in;
    const char* want;
  };
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent. Digits
  // are the fewest that read back to the same double, padded with zeros: 123456789012345678901
  // keeps 17 digits. 9007199254740993 is 2^53 + 1, which a double can't hold, so the literal
  // itself is already ...992.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {80.0, "80"},
      {79.4, "79.4"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {12345.678, "12345.678"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDouble(c.in), c.want);
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(std::move(w).Finish().value(), c.want);
  }
}

TEST(JsonWriterTest, NonFiniteFailsTheWholeText) {
  struct Case {
    double in;
    const char* message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Writer w;
    w.BeginObject();
    w.Key("a");
    w.Double(c.in);
    // Writing goes on after the failure, and the error surfaces at Finish(). The infinity rows
    // prove that the first error wins, since this later NaN would give a different message.
    w.Key("b");
    w.Double(std::nan(""));  // only the first failure is reported
    w.EndObject();
    Result<std::string> r = std::move(w).Finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JsonWriterTest, NestingAndCommas) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  // Written as a subtraction because 9223372036854775808 doesn't fit the signed type before the
  // minus is applied.
  w.Int(-9223372036854775807 - 1);
  w.BeginObject();
  w.Key("b");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("c<");
  w.Bool(true);
  w.Key("d");
  w.BeginObject();
  w.EndObject();
  w.Key("t");
  // The instant is in UTC and 3600 is the offset in seconds, so 17:22:05.500 prints as
  // 18:22:05.5+01:00, with the fraction's trailing zeros dropped.
  w.Time(base::Timestamp{std::chrono::sys_days{std::chrono::March / 14 / 2025} +
                             std::chrono::hours(17) + std::chrono::minutes(22) +
                             std::chrono::seconds(5) + std::chrono::milliseconds(500),
                         3600});
  w.EndObject();
  EXPECT_EQ(std::move(w).Finish().value(),
            "{\"a\":[1,-9223372036854775808,{\"b\":null},[]],\"c\\u003c\":true,\"d\":{},"
            "\"t\":\"2025-03-14T18:22:05.5+01:00\"}");
}

struct Item {
  std::string name;
  std::int64_t n = 0;
};

struct Doc {
  std::optional<std::int64_t> n;
  std::vector<Item> items;
  // The bindings hold addresses of this object's members, so the object must stay alive and in
  // place until the read is done. List elements get theirs through a callback, as their addresses
  // aren't known beforehand.
  Fields fields() {
    return {{"n", &n}, {"items", ListOf(&items, [](Item* it) -> Fields {
                          return {{"name", &it->name}, {"n", &it->n}};
                        })}};
  }
};

TEST(JsonReaderTest, KeysApplyInDocumentOrder) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> want;
  };
  // An exact match has no priority over one that differs in case: the last matching key wins. A
  // null leaves the earlier value alone.
  const Case cases[] = {
      {R"({"n":1,"N":2})", 2},
      {R"({"N":2,"n":1})", 1},
      {R"({"n":1,"N":2,"n":3})", 3},  // a repeated key is applied where it stands
      {R"({"n":1,"n":null})", 1},
      {"{\"\xE2\x84\xAA\":1,\"n\":4}", 4},  // Kelvin sign folds to k, not n
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Doc d;
    ASSERT_TRUE(ReadFirstValue(c.body, d.fields()).ok());
    EXPECT_EQ(d.n, c.want);
  }
}

TEST(JsonReaderTest, ListsOfObjects) {
  Doc d;
  ASSERT_TRUE(ReadWholeText(
                  R"({"items":[{"name":"a","n":1},{"name":"b"}],"ITEMS":[{"NAME":"c"},null]})",
                  d.fields())
                  .ok());
  ASSERT_EQ(d.items.size(), 2u);  // the later list replaces the earlier one
  EXPECT_EQ(d.items[0].name, "c");
  // The replaced list had 1 in this position, so 0 shows that nothing carries over from the old
  // element.
  EXPECT_EQ(d.items[0].n, 0);
  // The null still takes a slot, holding a default Item.
  EXPECT_EQ(d.items[1].name, "");

  for (const char* bad : {R"({"items":{}})", R"({"items":[1]})", R"({"items":[[]]})",
                          R"({"items":"x"})", R"({"items":[{"n":"1"}]})"}) {
    SCOPED_TRACE(bad);
    Doc e;
    EXPECT_FALSE(ReadWholeText(bad, e.fields()).ok());
  }
}

TEST(JsonReaderTest, DeepNestingFailsOrSkipsWithoutCrashing) {
  // Deep enough that a parser using one stack frame per level could run out of stack.
  const std::size_t depth = 100000;
  const std::string open(depth, '['), close(depth, ']');
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"unclosed arrays", open, false},
      {"unclosed arrays under an unknown key", "{\"x\":" + open, false},
      {"deep array at the top", open + close, false},
      {"deep value under an unknown key", "{\"x\":" + open + close + ",\"n\":7}", true},
      {"deep objects under an unknown key",
       "{\"x\":" + [&] {
         std::string s;
         for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
         s += "1";
         s.append(depth, '}');
         return s;
       }() + ",\"n\":7}",
       true},
      {"deep value in a list", "{\"items\":" + open + close + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    EXPECT_EQ(ReadFirstValue(c.body, d.fields()).ok(), c.ok);
    // A fresh object, so the 7 checked below can't be left over from the first read.
    Doc e;
    EXPECT_EQ(ReadWholeText(c.body, e.fields()).ok(), c.ok);
    // Finding n after the deep value shows that skipping ended at exactly the right bracket.
    if (c.ok) {
      EXPECT_EQ(e.n, 7);
    }
  }
}

TEST(JsonReaderTest, ErrorsDescribeTheProblem) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The out-of-range row is one above the largest 64-bit signed value, and the message quotes its
  // digits unchanged.
  const Case cases[] = {
      {R"({"n":12.5})",
       "json: \"n\" must be a whole number, not a number with a fraction or exponent"},
      {R"({"n":"12"})", "json: \"n\" must be a whole number, not a string"},
      {R"({"n":9223372036854775808})", "json: \"n\" is out of range: 9223372036854775808"},
      {"[]", "json: expected an object, not an array"},
      // The parser's own words follow; the library's exception tag does not.
      {"", "json: parse error at line 1, column 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Doc d;
    Status s = ReadWholeText(c.body, d.fields());
    ASSERT_FALSE(s.ok());
    // Only the prefix is compared, because the parse error ends in the library's own wording.
    EXPECT_EQ(s.message().substr(0, std::strlen(c.want)), c.want);
  }
}

TEST(JsonReaderTest, EqualFoldKey) {
  EXPECT_TRUE(EqualFoldKey("WEIGHT_KG", "weight_kg"));
  // The Kelvin sign takes three bytes and k takes one, so keys of different byte lengths can still
  // match.
  EXPECT_TRUE(EqualFoldKey("weight_\xE2\x84\xAAg", "weight_kg"));
  EXPECT_TRUE(EqualFoldKey("\xC5\xBF" "ex", "SEX"));
  EXPECT_FALSE(EqualFoldKey("weight_k", "weight_kg"));
  EXPECT_FALSE(EqualFoldKey("weight-kg", "weight_kg"));
  EXPECT_FALSE(EqualFoldKey("\xC3\xA9", "\xC3\x89"));  // only letters that fold onto ASCII
}

}  // namespace
}  // namespace tallowen::json
