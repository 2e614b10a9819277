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
//
// A map may stand for a larger store that its reader needs only a little of (a report
// job's form: a large field nobody reads is never copied). Its source is asked for a
// key the map lacks, once, on the first Lookup, Find or operator[]; what it gives is
// kept. A key set or removed here is never asked; GetCount and iteration see what was
// read or set.
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace platform {

/// Iteration position: an opaque cursor, null at the end.
using POSITION = const void*;

template <class V>
class PLATFORM_API TStringMap {
public:
  using value_type = V;

  using Source = std::function<bool(const std::string& key, V& value)>;

  TStringMap() = default;
  /// A copy is a map of its own: it does not share the lock (it does share the source).
  TStringMap(const TStringMap& other) { other.CopyTo(map_, source_, asked_); }
  TStringMap& operator=(const TStringMap& other) {
    if (this == &other) return *this;
    std::map<std::string, V> copy;
    Source source;
    std::set<std::string> asked;
    other.CopyTo(copy, source, asked);
    Guard guard(lock_);
    map_ = std::move(copy);
    source_ = std::move(source);
    asked_ = std::move(asked);
    return *this;
  }
  TStringMap(TStringMap&& other) noexcept
      : map_(std::move(other.map_)), source_(std::move(other.source_)), asked_(std::move(other.asked_)) {}
  TStringMap& operator=(TStringMap&& other) noexcept {
    map_ = std::move(other.map_);
    source_ = std::move(other.source_);
    asked_ = std::move(other.asked_);
    return *this;
  }

  /// Keys the map lacks are asked of source from now on (null: none). source runs on
  /// the thread that reads the map, under its lock when it is shared.
  void SetSource(Source source) {
    Guard guard(lock_);
    source_ = std::move(source);
    asked_.clear();
  }

  /// Makes the members named above take lock (null: none). Set before the map is
  /// shared; lock must outlive the map's sharing.
  void Share(std::recursive_mutex* lock) { lock_ = lock; }
  std::recursive_mutex* GetLock() const { return lock_; }

  /// True and the value when the key is present.
  bool Lookup(const std::string& key, V& value) const {
    Guard guard(lock_);
    auto it = Fill(key);
    if (it == map_.end()) return false;
    value = it->second;
    return true;
  }
  /// Pointer to the stored value, null when missing; valid until the map changes.
  const V* Find(const std::string& key) const {
    auto it = Fill(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void SetAt(const std::string& key, const V& value) {
    Guard guard(lock_);
    map_[key] = value;
  }
  /// Inserts a default value when missing, as the index operator of the old maps did.
  V& operator[](const std::string& key) {
    Fill(key);
    return map_[key];
  }
  bool RemoveKey(const std::string& key) {
    Guard guard(lock_);
    if (source_) asked_.insert(key);
    return map_.erase(key) > 0;
  }
  /// Empties the map and forgets its source.
  void RemoveAll() {
    Guard guard(lock_);
    map_.clear();
    source_ = nullptr;
    asked_.clear();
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
  void CopyTo(std::map<std::string, V>& map, Source& source, std::set<std::string>& asked) const {
    Guard guard(lock_);
    map = map_;
    source = source_;
    asked = asked_;
  }
  // The entry of key, asked of the source when the map lacks it and it was never asked.
  typename std::map<std::string, V>::iterator Fill(const std::string& key) const {
    auto it = map_.find(key);
    if (it != map_.end() || !source_ || !asked_.insert(key).second) return it;
    V value{};
    return source_(key, value) ? map_.emplace(key, std::move(value)).first : map_.end();
  }

  using const_iterator = typename std::map<std::string, V>::const_iterator;
  static POSITION encode(const_iterator it) { return &*it; }
  const_iterator decode(POSITION pos) const {
    auto* pair = static_cast<const typename std::map<std::string, V>::value_type*>(pos);
    return map_.find(pair->first);
  }
  mutable std::map<std::string, V> map_;
  Source source_;
  mutable std::set<std::string> asked_;  // keys the source was asked for, or set or removed here
  std::recursive_mutex* lock_ = nullptr;
};

using CMapStringToString = TStringMap<std::string>;
using CMapStringToPtr = TStringMap<void*>;

}  // namespace platform

using platform::CMapStringToPtr;
using platform::CMapStringToString;
using platform::POSITION;
