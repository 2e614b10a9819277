// script/heap_arena.h: the memory of one script heap.
//
// A page's heap makes and frees thousands of small blocks, and the whole heap goes
// when its connection ends. The arena serves small blocks from large chunks by size
// class, keeps freed blocks on a list per class for reuse, and hands its chunks back
// to a process-wide stock when it goes, so that neither making nor destroying a heap
// costs a general allocation per block. Large blocks come from malloc and are kept
// in a list: whatever is still allocated goes with the arena, so a heap that needs no
// finalizer run can be dropped whole.
//
// One arena is used by one thread at a time (its heap's); it may move between
// threads with its heap. The chunk stock is shared and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scr {

class HeapArena {
public:
  HeapArena() = default;
  /// Frees every block still allocated.
  ~HeapArena();
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  /// Never null for a size of 0; null when memory is exhausted.
  void* Alloc(size_t size);
  /// As realloc: null ptr allocates, size 0 frees and answers null; on failure the
  /// old block stays.
  void* Realloc(void* ptr, size_t size);
  void Free(void* ptr);

private:
  static constexpr size_t kClasses = 68;
  struct FreeBlock {
    FreeBlock* next;
  };
  struct LargeLink {
    LargeLink* prev;
    LargeLink* next;
  };
  void* Carve(unsigned cls);
  void* AllocLarge(size_t size);
  void Link(LargeLink* link);
  void Unlink(LargeLink* link);

  FreeBlock* free_[kClasses] = {};
  std::vector<char*> chunks_;
  char* top_ = nullptr;  // the next free byte of the newest chunk
  char* end_ = nullptr;
  LargeLink* large_ = nullptr;  // the large blocks, newest first
};

}  // namespace scr
