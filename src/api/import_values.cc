/*
 * Turns single fields of text into checked values for the import formats. A reader that cannot
 * make sense of its field returns no value and reports nothing, so the caller picks the error
 * message and the line. The kcal and weight readers build on parseNumber, and all of them trim
 * first, so callers may pass raw fields. addChecked is the last step for an entry, which it files
 * under either the entries or the errors.
 */
#include "api/import_values.h"

#include <charconv>
#include <cmath>

#include "api/entry_fields.h"
#include "base/ascii.h"

namespace tallowen::api {
namespace {

// Reads one to `most` digits at text[*at]; no value when there is none.
std::optional<int> digits(std::string_view text, std::size_t* at, std::size_t most) {
  // Moves *at past the digits it takes, so callers compare positions to demand an exact width. The
  // callers ask for four digits at most, which keeps the sum far within an int.
  int v = 0;
  std::size_t n = 0;
  while (*at < text.size() && n < most && text[*at] >= '0' && text[*at] <= '9') {
    v = v * 10 + (text[(*at)++] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

// Takes 0 to 99: 7 gives "07".
std::string twoDigits(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// Whether `text` ends with the ASCII letters of `suffix`, in either case.
bool endsWithFold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         base::EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Text of blanks only must return here, since substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::string> parseDate(std::string_view text) {
  text = trimmed(text);
  // Without a blank, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find(' '));
  if (text.size() == 10 && text[4] == '-') {
    if (!isCalendarDate(text)) return std::nullopt;
    return std::string(text);
  }
  const std::size_t sep = text.find_first_of("/.");
  if (sep == std::string_view::npos) return std::nullopt;
  const char mark = text[sep];
  std::size_t at = 0;
  std::optional<int> first = digits(text, &at, 2);
  // The digits must reach right up to the separator: "123/4/2024" stops after "12" and is refused.
  if (!first || at != sep) return std::nullopt;
  ++at;
  std::optional<int> second = digits(text, &at, 2);
  // Both separators must be the same, so "1/2.2024" is no date.
  if (!second || at >= text.size() || text[at] != mark) return std::nullopt;
  ++at;
  const std::size_t yearAt = at;
  std::optional<int> year = digits(text, &at, 4);
  // The year needs all four digits; "1/2/24" is refused, not guessed at.
  if (!year || at != text.size() || at - yearAt != 4) return std::nullopt;
  // The separator decides the order: "3/4/2024" becomes 2024-03-04, "3.4.2024" becomes 2024-04-03.
  // A month of 13 is left to the calendar check below.
  const int month = mark == '/' ? *first : *second;
  const int day = mark == '/' ? *second : *first;
  std::string iso = std::to_string(*year) + "-" + twoDigits(month) + "-" + twoDigits(day);
  if (!isCalendarDate(iso)) return std::nullopt;
  return iso;
}

std::optional<std::string> parseTime(std::string_view text) {
  text = trimmed(text);
  int add = 0;
  bool twelveHour = false;
  if (endsWithFold(text, "am") || endsWithFold(text, "pm")) {
    twelveHour = true;
    add = endsWithFold(text, "pm") ? 12 : 0;
    // Trimmed again, so that "7:05 PM" and "7:05PM" read alike.
    text = trimmed(text.substr(0, text.size() - 2));
  }
  std::size_t at = 0;
  std::optional<int> hour = digits(text, &at, 2);
  if (!hour || at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  const std::size_t minuteAt = at;
  std::optional<int> minute = digits(text, &at, 2);
  if (!minute || at - minuteAt != 2) return std::nullopt;
  // Seconds are read for their form only and then dropped: "19:05:30" gives "19:05".
  if (at < text.size()) {  // seconds
    if (text[at] != ':') return std::nullopt;
    ++at;
    const std::size_t secondAt = at;
    if (!digits(text, &at, 2) || at - secondAt != 2 || at != text.size()) return std::nullopt;
  }
  if (twelveHour) {
    // Hour 12 counts as 0 before the half day is added: "12:30 AM" gives 00:30, "12:30 PM" gives
    // 12:30 and "7:05 PM" gives 19:05.
    if (*hour < 1 || *hour > 12) return std::nullopt;
    *hour = *hour % 12 + add;
  }
  if (*hour > 23 || *minute > 59) return std::nullopt;
  return twoDigits(*hour) + ":" + twoDigits(*minute);
}

std::optional<double> parseNumber(std::string_view text) {
  text = trimmed(text);
  std::string plain;
  plain.reserve(text.size());
  // The bounds check lets the test below look up to four characters past a comma at the end of the
  // text.
  const auto digitAt = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') {
      plain += text[i];
      continue;
    }
    // A separator has a digit before it and a group of exactly three after.
    const bool group = i > 0 && digitAt(i - 1) && digitAt(i + 1) && digitAt(i + 2) &&
                       digitAt(i + 3) && !digitAt(i + 4);
    // A decimal comma is refused, so "82,5" does not turn into 825. A comma after the decimal
    // point is refused too.
    if (!group || plain.find('.') != std::string::npos) return std::nullopt;
  }
  if (plain.empty()) return std::nullopt;
  const char* begin = plain.data();
  // from_chars takes no leading plus sign.
  if (*begin == '+') ++begin;
  double v = 0;
  const auto [end, ec] = std::from_chars(begin, plain.data() + plain.size(), v);
  // The number must fill the whole text, so "12g" fails. from_chars also reads "inf" and "nan",
  // which isfinite turns away.
  if (ec != std::errc() || end != plain.data() + plain.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> parseKcal(std::string_view text) {
  std::optional<double> v = parseNumber(text);
  // Far beyond any entry's bound, and within what a 64-bit count holds.
  if (!v || std::fabs(*v) > 1e15) return std::nullopt;
  // 249.5 gives 250 and -249.5 gives -250.
  return std::llround(*v);
}

std::optional<double> parseWeight(std::string_view text, WeightUnit unit) {
  text = trimmed(text);
  // `unit` counts only when the text names none: "180 lb" is 180 * 0.45359237 = 81.6466266 kg even
  // when `unit` is kilograms.
  double factor = unit == WeightUnit::kLb ? kKgPerLb : 1.0;
  for (auto [suffix, perUnit] : {std::pair<std::string_view, double>{"kg", 1.0},
                                 {"lbs", kKgPerLb}, {"lb", kKgPerLb}}) {
    if (endsWithFold(text, suffix)) {
      // A blank left before the suffix is trimmed by parseNumber.
      text = text.substr(0, text.size() - suffix.size());
      factor = perUnit;
      break;
    }
  }
  std::optional<double> v = parseNumber(text);
  if (!v || !(*v > 0)) return std::nullopt;
  return *v * factor;
}

void addChecked(ImportFile* out, ImportedEntry entry) {
  // `e` refers into `entry`, so the entry may be moved only after the checks are done.
  const types::Entry& e = entry.Entry;
  types::EntryChange fields{e.Description, e.Kcal, e.Type, e.Date, e.Time,
                            e.Nutrients.ProteinG, e.Nutrients.CarbsG, e.Nutrients.FatG};
  const std::string error = entryFieldError(fields);
  if (!error.empty()) {
    out->Errors.push_back({entry.Line, error});
    return;
  }
  out->Entries.push_back(std::move(entry));
}

}  // namespace tallowen::api
