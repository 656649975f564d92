#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "api/params.h"
#include "api/reply.h"
#include "base/clock.h"
#include "base/os.h"

namespace tallowen::api {
namespace {

// Marks the reply as a download of the given type, named
// tallowen-YYYY-MM-DD.<extension> after `date`.
void setAttachment(http::Response& res, const std::string& contentType,
                   const std::string& date, const char* extension) {
  res.SetHeader("Content-Type", contentType);
  res.SetHeader("Content-Disposition",
                "attachment; filename=\"tallowen-" + date + "." + extension + "\"");
}

// Appends one CSV field: quoted, with its quotes doubled, when it holds a
// comma, a double quote, CR or LF; as it is otherwise.
void appendField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A spreadsheet runs a cell that starts with one of these as a formula; a
// leading apostrophe makes it plain text.
bool looksLikeFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
}

// The three macro fields, each after a comma: the number as JSON writes it,
// empty when unknown.
void appendMacros(std::string& out, const types::Macros& m) {
  for (const std::optional<double>* grams : {&m.ProteinG, &m.CarbsG, &m.FatG}) {
    out += ',';
    if (*grams) out += json::FormatDouble(**grams);
  }
}

// The CSV export's columns, and one entry as a record of them.
constexpr std::string_view kCSVHeader =
    "date,time,type,description,kcal,protein_g,carbs_g,fat_g\r\n";

void appendCSVRecord(std::string& out, const types::Entry& e) {
  appendField(out, e.Date);
  out += ',';
  appendField(out, e.Time);
  out += ',';
  appendField(out, e.Type);
  out += ',';
  appendField(out, looksLikeFormula(e.Description) ? "'" + e.Description : e.Description);
  out += ',';
  out += std::to_string(e.Kcal);
  appendMacros(out, e.Nutrients);
  out += "\r\n";
}

// A download goes to the client in pieces of about this size.
constexpr std::size_t kPieceSize = 64 << 10;
// How many exports and backups may run at once: each holds a handler thread
// and, for a backup, a copy of the whole file.
constexpr int kMaxDownloads = 2;
constexpr char kTooManyDownloads[] = "too many downloads at once, try again in a moment";

// One of the downloads that may run at once, held until its reply is
// written. When it ends, the memory that the download freed is given back
// to the system, so that a large diary's export leaves no resident trace.
class DownloadSlot {
 public:
  // A slot, or none when kMaxDownloads are taken.
  static std::shared_ptr<DownloadSlot> Take(std::atomic<int>& taken) {
    if (taken.fetch_add(1) >= kMaxDownloads) {
      taken.fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<DownloadSlot>(new DownloadSlot(taken));
  }
  ~DownloadSlot() {
    taken_.fetch_sub(1);
    base::ReturnFreeMemory();
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

 private:
  explicit DownloadSlot(std::atomic<int>& taken) : taken_(taken) {}
  std::atomic<int>& taken_;
};

// Collects a download's text and hands it on a piece at a time.
class Pieces {
 public:
  explicit Pieces(http::BodyWriter& out) : out_(out) {}
  std::string& text() { return text_; }
  // Sends what is collected once it makes a piece, or, told `all`, whatever
  // there is.
  Status Flush(bool all = false) {
    if (text_.size() < kPieceSize && !(all && !text_.empty())) return Status::Ok();
    if (!out_.Write(std::exchange(text_, std::string()))) return Error("download cancelled");
    return Status::Ok();
  }

 private:
  http::BodyWriter& out_;
  std::string text_;
};

// Appends the records as the members of a JSON array that already holds
// `count` of them.
template <class T>
Status appendJSONMembers(std::string& out, const std::vector<T>& rows, std::size_t& count) {
  for (const T& row : rows) {
    json::Writer w;
    types::WriteJSON(w, row);
    Result<std::string> text = std::move(w).Finish();
    if (!text) return text.error();
    if (count++ > 0) out += ',';
    out += *text;
  }
  return Status::Ok();
}

}  // namespace

void Handler::handleExport(const http::Request& req, http::Response& res) {
  const std::string format = queryParam(req, "format").value_or("csv");
  if (format != "csv" && format != "json") {
    writeError(res, 400, "invalid format");
    return;
  }
  std::shared_ptr<DownloadSlot> slot = DownloadSlot::Take(downloads);
  if (!slot) {
    writeError(res, 429, kTooManyDownloads);
    return;
  }
  const std::string date = base::FormatDate(base::Now());
  res.status = 200;
  if (format == "csv") {
    setAttachment(res, "text/csv; charset=utf-8", date, "csv");
    res.stream = [this, slot](http::BodyWriter& out) -> Status {
      Pieces pieces(out);
      pieces.text() = kCSVHeader;
      Status s = db.ExportEntries([&](std::vector<types::Entry> rows) {
        for (const types::Entry& e : rows) appendCSVRecord(pieces.text(), e);
        return pieces.Flush();
      });
      if (!s) return s;
      return pieces.Flush(true);
    };
    return;
  }

  setAttachment(res, "application/json", date, "json");
  res.stream = [this, slot](http::BodyWriter& out) -> Status {
    Pieces pieces(out);
    std::string& text = pieces.text();
    text = "{\"entries\":[";
    std::size_t count = 0;
    Status s = db.ExportEntries([&](std::vector<types::Entry> rows) {
      if (Status appended = appendJSONMembers(text, rows, count); !appended) return appended;
      return pieces.Flush();
    });
    if (!s) return s;
    text += "],\"weigh_ins\":[";
    count = 0;
    s = db.ExportWeighIns([&](std::vector<types::WeighIn> rows) {
      if (Status appended = appendJSONMembers(text, rows, count); !appended) return appended;
      return pieces.Flush();
    });
    if (!s) return s;
    json::Writer w;
    types::WriteJSON(w, settingsCopy());
    Result<std::string> settings = std::move(w).Finish();
    if (!settings) return settings.error();
    text += "],\"settings\":" + *settings + "}\n";
    return pieces.Flush(true);
  };
}

void Handler::handleBackup(const http::Request& req, http::Response& res) {
  std::shared_ptr<DownloadSlot> slot = DownloadSlot::Take(downloads);
  if (!slot) {
    writeError(res, 429, kTooManyDownloads);
    return;
  }
  const std::string date = base::FormatDate(base::Now());
  Result<std::string> copy = db.Backup(req.cancelled);
  if (!copy) {
    writeError(res, 500, copy.error().message);
    return;
  }
  res.status = 200;
  setAttachment(res, "application/vnd.sqlite3", date, "db");
  // Written from the copy a piece at a time, so that the slot is held, and
  // the copy kept, until the client has the whole file.
  res.SetHeader("Content-Length", std::to_string(copy->size()));
  res.stream = [slot, copy = std::make_shared<std::string>(std::move(*copy))](
                   http::BodyWriter& out) -> Status {
    for (std::size_t at = 0; at < copy->size(); at += kPieceSize) {
      if (!out.Write(copy->substr(at, kPieceSize))) return Error("download cancelled");
    }
    return Status::Ok();
  };
}

}  // namespace tallowen::api
