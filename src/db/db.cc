#include "db/db.h"

#include <utility>

#include "base/os.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

// The schema is the file format of every existing diary: tables and indexes
// are created when missing and never altered. The macros of entries and
// products live in tables of their own, keyed by the row they belong to, so
// that a diary from before them opens unchanged and a program that knows
// only the first four tables still reads and writes it; a macros row whose
// entry or product is gone is never read.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS entries (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	date TEXT NOT NULL,
	time TEXT NOT NULL,
	type TEXT NOT NULL CHECK(type IN ('food', 'exercise')),
	description TEXT NOT NULL,
	kcal INTEGER NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS daily_summary (
	date TEXT PRIMARY KEY,
	total_consumed INTEGER NOT NULL DEFAULT 0,
	total_burned INTEGER NOT NULL DEFAULT 0,
	target_kcal INTEGER NOT NULL DEFAULT 0,
	net_kcal INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS weigh_ins (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	date TEXT NOT NULL,
	weight_kg REAL NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS products (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	name TEXT NOT NULL,
	brand TEXT NOT NULL DEFAULT '',
	serving_size REAL NOT NULL DEFAULT 0,
	serving_unit TEXT NOT NULL DEFAULT '',
	kcal_per_serving INTEGER NOT NULL,
	source TEXT NOT NULL DEFAULT 'ai',
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	last_used DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS entry_nutrients (
	entry_id INTEGER PRIMARY KEY,
	protein_g REAL,
	carbs_g REAL,
	fat_g REAL
);

CREATE TABLE IF NOT EXISTS product_nutrients (
	product_id INTEGER PRIMARY KEY,
	protein_g REAL,
	carbs_g REAL,
	fat_g REAL
);

CREATE INDEX IF NOT EXISTS idx_entries_date ON entries(date);
CREATE INDEX IF NOT EXISTS idx_weigh_ins_date ON weigh_ins(date);
CREATE INDEX IF NOT EXISTS idx_products_name ON products(name);)sql";

}  // namespace

Status DB::Impl::migrate() { return conn.ExecScript(kSchema); }

Result<base::Timestamp> ReadStamp(const sqlite::Query& q, int col) {
  if (q.Type(col) != SQLITE_TEXT) {
    return Error("reading time stamp: column " + std::to_string(col) +
                 " holds no text");
  }
  return base::ParseDBTime(q.Text(col));
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() = default;

Result<std::unique_ptr<DB>> DB::New() {
  Result<std::string> dir = base::DataDir();
  if (!dir) return dir.error();
  return Open(*dir);
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& dataDir,
                                     std::chrono::milliseconds busyTimeout) {
  if (Status s = base::MakeDirs(dataDir); !s) return s.error();
  // SQLite would create the file readable by everyone, and gives its journal
  // the file's mode: made here first, both stay the owner's.
  const std::string path = base::JoinPath(dataDir, "tallowen.db");
  if (Status s = base::CreatePrivateFile(path); !s) return s.error();
  auto impl = std::make_unique<Impl>();
  // Nobody else has the store yet; holding the gate tells the analysis so.
  Writing writing(*impl);
  if (Status s = impl->conn.Open(path); !s) {
    return s.error();
  }
  if (Status s = impl->conn.SetBusyTimeout(busyTimeout); !s) return s.error();
  if (Status s = impl->migrate(); !s) {
    // The schema's error is the one that explains the failure.
    static_cast<void>(impl->conn.Close());
    return s.error();
  }
  if (Status s = impl->readers.Configure(impl->conn); !s) return s.error();
  impl->likeLimit = sqlite3_limit(impl->conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  impl->stamps.Open(path);
  return std::unique_ptr<DB>(new DB(std::move(impl)));
}

Status DB::Close() {
  Writing writing(*impl_);
  impl_->readers.CloseAll();
  Status closed = impl_->conn.Close();
  if (closed) impl_->stamps.Close();  // only once no connection holds a lock
  return closed;
}

}  // namespace tallowen::db
