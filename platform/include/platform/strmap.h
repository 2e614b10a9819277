// platform/strmap.h: the string maps that cross library borders.
//
// Keys compare case-sensitively, as the maps handed between libraries always did.
// The caller owns a map; a callee reads and writes it during the call and keeps
// nothing of it afterwards (no pointers into it survive the call).
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <map>
#include <string>

namespace platform {

/// Iteration position: an opaque cursor, null at the end.
using POSITION = const void*;

template <class V>
class PLATFORM_API TStringMap {
public:
  using value_type = V;

  /// True and the value when the key is present.
  bool Lookup(const std::string& key, V& value) const {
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
  void SetAt(const std::string& key, const V& value) { map_[key] = value; }
  /// Inserts a default value when missing, as the index operator of the old maps did.
  V& operator[](const std::string& key) { return map_[key]; }
  bool RemoveKey(const std::string& key) { return map_.erase(key) > 0; }
  void RemoveAll() { map_.clear(); }
  size_t GetCount() const { return map_.size(); }
  size_t GetSize() const { return map_.size(); }
  bool IsEmpty() const { return map_.empty(); }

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
  using const_iterator = typename std::map<std::string, V>::const_iterator;
  static POSITION encode(const_iterator it) { return &*it; }
  const_iterator decode(POSITION pos) const {
    auto* pair = static_cast<const typename std::map<std::string, V>::value_type*>(pos);
    return map_.find(pair->first);
  }
  std::map<std::string, V> map_;
};

using CMapStringToString = TStringMap<std::string>;
using CMapStringToPtr = TStringMap<void*>;

}  // namespace platform

using platform::CMapStringToPtr;
using platform::CMapStringToString;
using platform::POSITION;
