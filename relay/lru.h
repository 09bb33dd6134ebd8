// A map of bounded size that forgets the entry used least recently.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm::relay {

template <class Value>
class LruMap {
 public:
  // REQUIRES: maxKeys >= 1.
  explicit LruMap(size_t maxKeys) : maxKeys_(maxKeys) {}

  // The key's value, made with `make()` when missing (the entry used least
  // recently goes when the map is full); either way it becomes the most
  // recently used.
  template <class Make>
  Value& get(std::string_view key, Make make) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->second;
    }
    if (index_.size() >= maxKeys_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::string(key), make());
    index_.emplace(entries_.front().first, entries_.begin());
    return entries_.front().second;
  }

  // The key's value without changing the order; null when missing.
  Value* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  size_t size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::string, Value>;
  size_t maxKeys_;
  // Most recently used first; the index's keys view the entries' strings.
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace qm::relay
