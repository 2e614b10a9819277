// script/handle_table.h: 32-bit ids for C++ pointers that scripts carry.
//
// Scripts hold numbers, and pointers do not fit 32 bits; a script must also never
// be able to forge a pointer. So a script receives an id from a table, and the
// table answers null for an id it did not hand out or that was removed. Ids are
// positive int32 values and are not reused until the counter wraps, so a stale id
// does not silently reach a newer object. The table does not own what it points
// to; an entry may be marked lent, for an object whose owner keeps it past the id's
// life, which whoever removes the id then must not free. All operations take the
// table's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace scr {

template <class T>
class CHandleTable {
public:
  /// Enters p and returns its new id (> 0); 0 when p is null. A lent p is never
  /// handed out by RemoveOwned.
  int32_t Add(T* p, bool lent = false) {
    if (!p) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    do {
      next_ = next_ == INT32_MAX ? 1 : next_ + 1;
    } while (items_.count(next_) != 0);
    items_.emplace(next_, Entry{p, lent});
    return next_;
  }
  /// The pointer of an id, null when the id is unknown.
  T* Get(int32_t id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second.p;
  }
  /// Removes an id and returns its pointer (null when unknown), for the caller to free.
  T* Remove(int32_t id) { return Take(id, true); }
  /// Removes an id and returns its pointer for the caller to free: null when the id is
  /// unknown or its object was lent.
  T* RemoveOwned(int32_t id) { return Take(id, false); }
  size_t Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
  }

private:
  struct Entry {
    T* p;
    bool lent;
  };
  T* Take(int32_t id, bool lentToo) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    T* p = lentToo || !it->second.lent ? it->second.p : nullptr;
    items_.erase(it);
    return p;
  }

  mutable std::mutex lock_;
  std::unordered_map<int32_t, Entry> items_;
  int32_t next_ = 0;
};

}  // namespace scr
