#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tallowen::db {

// Values read from the file, each kept with the store's generation at the
// time it was read and given again only while the generation has not moved
// on. At most `max` keys are kept; a key that does not fit first pushes out
// the values of older generations, then the first key. Safe to use from
// several threads.
template <class Key, class T>
class Kept {
 public:
  explicit Kept(std::size_t max) : max_(max) {}

  std::optional<T> Find(const Key& key, std::uint64_t generation) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end() || it->second.first != generation) return std::nullopt;
    return it->second.second;
  }

  void Keep(const Key& key, std::uint64_t generation, const T& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (values_.size() >= max_ && values_.count(key) == 0) {
      std::erase_if(values_, [&](const auto& kept) { return kept.second.first != generation; });
      if (values_.size() >= max_) values_.erase(values_.begin());
    }
    values_.insert_or_assign(key, std::make_pair(generation, value));
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::pair<std::uint64_t, T>> values_;
  const std::size_t max_;
};

}  // namespace tallowen::db
