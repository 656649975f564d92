#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {

// One commit for the whole add: on a rollback-journal file each commit costs
// several disk syncs, which were most of an add's own time when every
// product and every entry committed alone.
Result<DB::Added> DB::AddEntries(const std::vector<types::Product>& remember,
                                 std::vector<types::Entry> entries) {
  Writing writing(*impl_);
  sqlite::Connection& conn = impl_->conn;
  sqlite::Transaction tx(conn);
  if (Status s = tx.Begin(); !s) return s.error();
  // Whatever the memory took in is undone with the transaction: it is read
  // afresh after a rollback.
  struct ForgetUnlessKept {
    ProductMemory& products;
    bool kept = false;
    ~ForgetUnlessKept() {
      if (!kept) products.Forget();
    }
  } memory{impl_->products};

  const bool fresh = impl_->watch().ok();
  for (const types::Product& p : remember) {
    sqlite::Savepoint item(conn);
    if (!item.Begin()) continue;  // only a suggestion is lost
    // A failed lookup counts as not found, as it always has.
    Result<std::optional<types::Product>> found = impl_->findProduct(p.Name, p.Brand, fresh);
    if ((found && found->has_value()) || impl_->saveProduct(p).ok()) {
      if (item.Release()) continue;
    }
    impl_->products.Forget();
  }

  Added added;
  for (types::Entry& entry : entries) {
    sqlite::Savepoint item(conn);
    Status begun = item.Begin();
    Result<types::Entry> stored = begun ? impl_->insertEntry(std::move(entry))
                                        : Result<types::Entry>(begun.error());
    if (stored) {
      if (Status s = item.Release(); !s) stored = s.error();
    }
    if (!stored) {
      added.Failure = stored.status();
      break;
    }
    added.Entries.push_back(std::move(*stored));
  }
  // A failure that ended the whole transaction (a full disk, an I/O error)
  // leaves nothing to commit: nothing is stored, and its error says why.
  if (!added.Failure.ok() && !conn.InTransaction()) return added.Failure.error();
  if (Status s = tx.Commit(); !s) return s.error();
  memory.kept = true;
  return added;
}

}  // namespace tallowen::db
