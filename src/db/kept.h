#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tallowen::db {

// What a reply holds besides the view it was encoded from: `pin` is a
// record whose identity counts (the settings of the reply), held with the
// reply so that its address cannot come to name another record; `values`
// are figures worked out from other sources (a target, a deficit).
struct ReplyTag {
  std::shared_ptr<const void> pin;
  std::array<std::int64_t, 4> values{};
  bool operator==(const ReplyTag& o) const { return pin == o.pin && values == o.values; }
};

// A value read from the file, shared by every reader of one generation,
// with the reply that a caller encoded from it last, so that serving the
// value again writes no JSON. Safe to use from several threads.
template <class T>
class KeptView {
 public:
  explicit KeptView(T v) : value(std::move(v)) {}

  const T value;

  // The bytes kept under `tag`, or null when none are or another tag's are.
  std::shared_ptr<const std::string> Reply(const ReplyTag& tag) const EXCLUDES(mu_) {
    base::LockGuard<base::Mutex> lock(mu_);
    return tag == tag_ ? reply_ : nullptr;
  }
  // Keeps `bytes` under `tag`, in place of what was kept.
  void KeepReply(ReplyTag tag, std::shared_ptr<const std::string> bytes) const EXCLUDES(mu_) {
    base::LockGuard<base::Mutex> lock(mu_);
    tag_ = std::move(tag);
    reply_ = std::move(bytes);
  }

 private:
  mutable base::Mutex mu_;
  mutable ReplyTag tag_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const std::string> reply_ GUARDED_BY(mu_);
};

// The store's kept views, of every kind, each kept with the store's
// generation at the time it was read. Only the views of the newest
// generation that was kept are held: keeping one of a newer generation drops
// all the others, and one of an older generation is not kept. At most `max`
// views are held; a new key that does not fit pushes out a view of its own
// kind, or else the first, so that many suggestions never push out a day
// view. Safe to use from several threads.
class KeptViews {
 public:
  explicit KeptViews(std::size_t max) : max_(max) {}

  // The view of kind T under `key` read at `generation`, or null.
  template <class T>
  std::shared_ptr<const KeptView<T>> Find(const std::string& key, std::uint64_t generation) const
      EXCLUDES(mu_) {
    base::LockGuard<base::Mutex> lock(mu_);
    if (generation != generation_) return nullptr;
    auto it = views_.find(Key{typeid(T), key});
    if (it == views_.end()) return nullptr;
    return std::static_pointer_cast<const KeptView<T>>(it->second);
  }

  template <class T>
  void Keep(const std::string& key, std::uint64_t generation,
            std::shared_ptr<const KeptView<T>> view) EXCLUDES(mu_) {
    std::map<Key, std::shared_ptr<const void>> old;  // freed outside the lock
    base::LockGuard<base::Mutex> lock(mu_);
    if (generation < generation_) return;
    if (generation > generation_) {
      old.swap(views_);
      generation_ = generation;
    }
    Key k{typeid(T), key};
    if (views_.size() >= max_ && views_.count(k) == 0) {
      auto sameKind = views_.lower_bound(Key{typeid(T), std::string()});
      const bool found = sameKind != views_.end() && sameKind->first.first == k.first;
      views_.erase(found ? sameKind : views_.begin());
    }
    views_.insert_or_assign(std::move(k), std::move(view));
  }

 private:
  using Key = std::pair<std::type_index, std::string>;
  mutable base::Mutex mu_;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::map<Key, std::shared_ptr<const void>> views_ GUARDED_BY(mu_);
  const std::size_t max_;
};

}  // namespace tallowen::db
