#include "api/import_csv.h"

namespace tallowen::api {
namespace {

// Reads one field from text[*at]; leaves *at on the comma or line end that
// ends it, or at the end of the text. Counts the line breaks inside quotes.
std::string readField(std::string_view text, std::size_t* at, int* line) {
  std::string field;
  std::size_t i = *at;
  if (i < text.size() && text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      // CRLF inside quotes is one line break.
      if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++*line;
      field += c;
    }
  }
  while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
    field += text[i++];
  }
  *at = i;
  return field;
}

bool blank(const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    if (f.find_first_not_of(" \t") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<CSVRecord> ReadCSV(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<CSVRecord> records;
  std::size_t at = 0;
  int line = 1;
  while (at < text.size()) {
    CSVRecord record;
    record.Line = line;
    for (;;) {
      record.Fields.push_back(readField(text, &at, &line));
      if (at >= text.size() || text[at] != ',') break;
      ++at;
    }
    if (at < text.size()) {
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      ++at;
      ++line;
    }
    if (!blank(record.Fields)) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace tallowen::api
