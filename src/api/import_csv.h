#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallowen::api {

// One record of CSV text: its fields, unquoted, and the line on which it
// starts (the first line is 1).
struct CSVRecord {
  int Line = 0;
  std::vector<std::string> Fields;
};

// Reads comma-separated text as the spreadsheet programs and diary exports
// write it: records end with CRLF, LF or CR; a field that starts with a
// double quote runs to the closing quote, may hold commas and line breaks,
// and has its inner quotes doubled; text after the closing quote is kept as
// it is. A quote left open takes the rest of the text. Records that are
// blank are left out, though their lines are counted. A UTF-8 byte order
// mark at the start is dropped. Never fails.
std::vector<CSVRecord> ReadCSV(std::string_view text);

}  // namespace tallowen::api
