// repman/group_cursor.h: the base of the grouped listings' row walkers. Groups are runs
// of adjacent rows with an equal key; a row that opens the next group waits, pending,
// until that group is asked for.
#pragma once

#include <string>

namespace folioprint {

class CGroupCursor {
public:
  virtual ~CGroupCursor() = default;

  /// Opens the next group on the pending row or the next one read; false at the end
  /// (both keys "null" again).
  virtual bool nextGroup() {
    if (!pending_ && !readRow()) {
      groupKey_ = lastKey_ = "null";
      return false;
    }
    groupKey_ = lastKey_ = rowKey();
    groupStart();
    onRow();
    pending_ = true;
    return true;
  }

  /// The group's next row: the pending one first; false at the end of the rows or when
  /// the row read belongs to the next group (it then stays pending).
  virtual bool nextRow() {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (!readRow()) return false;
    lastKey_ = rowKey();
    if (lastKey_ != groupKey_) {
      pending_ = true;
      return false;
    }
    onRow();
    return true;
  }

  const std::string& groupKey() const { return groupKey_; }
  const std::string& lastKey() const { return lastKey_; }

protected:
  virtual void groupStart() {}
  virtual void onRow() {}
  virtual std::string rowKey() = 0;
  /// Reads the next row; false when there is none.
  virtual bool readRow() = 0;

private:
  bool pending_ = false;
  std::string groupKey_ = "null", lastKey_ = "null";
};

}  // namespace folioprint
