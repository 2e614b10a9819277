// platform/strmap.h: the string maps that cross library borders.
//
// Keys compare case-sensitively, as the maps handed between libraries always did.
// The caller owns a map; a callee reads and writes it during the call and keeps
// nothing of it afterwards (no pointers into it survive the call).
//
// A map is used by one thread at a time, unless its owner gives it a lock (Share):
// then Lookup, SetAt, RemoveKey, RemoveAll, GetCount, IsEmpty and copying take that
// lock, so a library writing its keys on one thread and readers on others can share
// it through those members. Find, operator[] and iteration hand out references into
// the map: with a shared map, hold its lock around them and what they return.
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace platform {

/// Iteration position: an opaque cursor, null at the end.
using POSITION = const void*;

template <class V>
class PLATFORM_API TStringMap {
public:
  using value_type = V;

  TStringMap() = default;
  /// A copy is a map of its own: it does not share the lock.
  TStringMap(const TStringMap& other) : map_(other.Copy()) {}
  TStringMap& operator=(const TStringMap& other) {
    if (this == &other) return *this;
    std::map<std::string, V> copy = other.Copy();
    Guard guard(lock_);
    map_ = std::move(copy);
    return *this;
  }
  TStringMap(TStringMap&& other) noexcept : map_(std::move(other.map_)) {}
  TStringMap& operator=(TStringMap&& other) noexcept {
    map_ = std::move(other.map_);
    return *this;
  }

  /// Makes the members named above take lock (null: none). Set before the map is
  /// shared; lock must outlive the map's sharing.
  void Share(std::recursive_mutex* lock) { lock_ = lock; }
  std::recursive_mutex* GetLock() const { return lock_; }

  /// True and the value when the key is present.
  bool Lookup(const std::string& key, V& value) const {
    Guard guard(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    value = it->second;
    return true;
  }
  /// Pointer to the stored value, null when missing; valid until the map changes.
  const V* Find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void SetAt(const std::string& key, const V& value) {
    Guard guard(lock_);
    map_[key] = value;
  }
  /// Inserts a default value when missing, as the index operator of the old maps did.
  V& operator[](const std::string& key) { return map_[key]; }
  bool RemoveKey(const std::string& key) {
    Guard guard(lock_);
    return map_.erase(key) > 0;
  }
  void RemoveAll() {
    Guard guard(lock_);
    map_.clear();
  }
  size_t GetCount() const {
    Guard guard(lock_);
    return map_.size();
  }
  size_t GetSize() const { return GetCount(); }
  bool IsEmpty() const {
    Guard guard(lock_);
    return map_.empty();
  }

  /// Iteration in the style of the old maps; the map must not change while iterating.
  POSITION GetStartPosition() const { return map_.empty() ? nullptr : encode(map_.begin()); }
  void GetNextAssoc(POSITION& pos, std::string& key, V& value) const {
    auto it = decode(pos);
    key = it->first;
    value = it->second;
    ++it;
    pos = it == map_.end() ? nullptr : encode(it);
  }

  typename std::map<std::string, V>::const_iterator begin() const { return map_.begin(); }
  typename std::map<std::string, V>::const_iterator end() const { return map_.end(); }

private:
  // Takes the shared lock, when there is one.
  class Guard {
  public:
    explicit Guard(std::recursive_mutex* lock) : lock_(lock) {
      if (lock_) lock_->lock();
    }
    ~Guard() {
      if (lock_) lock_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    std::recursive_mutex* lock_;
  };
  std::map<std::string, V> Copy() const {
    Guard guard(lock_);
    return map_;
  }

  using const_iterator = typename std::map<std::string, V>::const_iterator;
  static POSITION encode(const_iterator it) { return &*it; }
  const_iterator decode(POSITION pos) const {
    auto* pair = static_cast<const typename std::map<std::string, V>::value_type*>(pos);
    return map_.find(pair->first);
  }
  std::map<std::string, V> map_;
  std::recursive_mutex* lock_ = nullptr;
};

using CMapStringToString = TStringMap<std::string>;
using CMapStringToPtr = TStringMap<void*>;

}  // namespace platform

using platform::CMapStringToPtr;
using platform::CMapStringToString;
using platform::POSITION;
