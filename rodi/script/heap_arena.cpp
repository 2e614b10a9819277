// script/heap_arena.cpp: size classes, chunks and the shared chunk stock.
#include "script/heap_arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace scr {

namespace {

// Every block has this in front of it; 16 bytes keep the blocks as aligned as malloc's.
struct alignas(16) Header {
  uint64_t size;  // the size asked for
  uint32_t cls;   // the size class, or kLarge
  uint32_t unused;
};
static_assert(sizeof(Header) == 16);

constexpr uint32_t kLarge = 0xFFFFFFFFu;
constexpr size_t kSmallStep = 16;
constexpr size_t kSmallMax = 1024;               // classes 0..63 in steps of 16
constexpr size_t kMediumSizes[] = {2048, 4096, 8192, 16384};  // classes 64..67
constexpr size_t kChunkSize = 64 * 1024;
// Chunks kept for the next heaps: enough for a few dozen busy connections.
constexpr size_t kStockMax = 128;

size_t ClassSize(unsigned cls) { return cls < 64 ? (cls + 1) * kSmallStep : kMediumSizes[cls - 64]; }

// kLarge for sizes beyond the classes.
uint32_t ClassOf(size_t size) {
  if (size <= kSmallMax) return static_cast<uint32_t>(size == 0 ? 0 : (size - 1) / kSmallStep);
  for (uint32_t i = 0; i < 4; ++i)
    if (size <= kMediumSizes[i]) return 64 + i;
  return kLarge;
}

Header* HeaderOf(void* ptr) { return static_cast<Header*>(ptr) - 1; }

class ChunkStock {
public:
  static ChunkStock& Get() {
    static ChunkStock* stock = new ChunkStock;  // outlives every heap, even at exit
    return *stock;
  }
  char* Take() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!chunks_.empty()) {
        char* chunk = chunks_.back();
        chunks_.pop_back();
        return chunk;
      }
    }
    return static_cast<char*>(std::malloc(kChunkSize));
  }
  void Give(std::vector<char*>& chunks) {
    std::lock_guard<std::mutex> guard(lock_);
    for (char* chunk : chunks) {
      if (chunks_.size() < kStockMax) {
        ARENA_POISON(chunk, kChunkSize);
        chunks_.push_back(chunk);
      } else {
        ARENA_UNPOISON(chunk, kChunkSize);
        std::free(chunk);
      }
    }
    chunks.clear();
  }

private:
  std::mutex lock_;
  std::vector<char*> chunks_;
};

}  // namespace

// A large block is [LargeLink][Header][bytes], from malloc.

HeapArena::~HeapArena() {
  while (large_) {
    LargeLink* link = large_;
    large_ = link->next;
    std::free(link);
  }
  ChunkStock::Get().Give(chunks_);
}

void HeapArena::Link(LargeLink* link) {
  link->prev = nullptr;
  link->next = large_;
  if (large_) large_->prev = link;
  large_ = link;
}

void HeapArena::Unlink(LargeLink* link) {
  if (link->prev)
    link->prev->next = link->next;
  else
    large_ = link->next;
  if (link->next) link->next->prev = link->prev;
}

void* HeapArena::AllocLarge(size_t size) {
  if (size > SIZE_MAX - sizeof(LargeLink) - sizeof(Header)) return nullptr;
  auto* link = static_cast<LargeLink*>(std::malloc(sizeof(LargeLink) + sizeof(Header) + size));
  if (!link) return nullptr;
  Link(link);
  auto* header = reinterpret_cast<Header*>(link + 1);
  header->cls = kLarge;
  header->size = size;
  return header + 1;
}

void* HeapArena::Carve(unsigned cls) {
  const size_t need = sizeof(Header) + ClassSize(cls);
  if (static_cast<size_t>(end_ - top_) < need) {
    char* chunk = ChunkStock::Get().Take();
    if (!chunk) return nullptr;
    chunks_.push_back(chunk);
    top_ = chunk;
    end_ = chunk + kChunkSize;
  }
  auto* header = reinterpret_cast<Header*>(top_);
  top_ += need;
  ARENA_UNPOISON(header, sizeof(Header));
  header->cls = cls;
  header->size = 0;
  return header + 1;
}

void* HeapArena::Alloc(size_t size) {
  const uint32_t cls = ClassOf(size);
  if (cls == kLarge) return AllocLarge(size);
  void* block;
  if (FreeBlock* head = free_[cls]) {
    ARENA_UNPOISON(head, sizeof(FreeBlock));
    free_[cls] = head->next;
    block = head;
  } else {
    block = Carve(cls);
    if (!block) return nullptr;
  }
  ARENA_UNPOISON(block, size);
  HeaderOf(block)->size = size;
  return block;
}

void HeapArena::Free(void* ptr) {
  if (!ptr) return;
  Header* header = HeaderOf(ptr);
  if (header->cls == kLarge) {
    auto* link = reinterpret_cast<LargeLink*>(header) - 1;
    Unlink(link);
    std::free(link);
    return;
  }
  const uint32_t cls = header->cls;
  ARENA_UNPOISON(ptr, sizeof(FreeBlock));
  auto* block = static_cast<FreeBlock*>(ptr);
  block->next = free_[cls];
  free_[cls] = block;
  ARENA_POISON(ptr, ClassSize(cls));
}

void* HeapArena::Realloc(void* ptr, size_t size) {
  if (!ptr) return Alloc(size);
  if (size == 0) {
    Free(ptr);
    return nullptr;
  }
  Header* header = HeaderOf(ptr);
  if (header->cls == kLarge) {
    if (ClassOf(size) == kLarge) {
      if (size > SIZE_MAX - sizeof(LargeLink) - sizeof(Header)) return nullptr;
      auto* link = reinterpret_cast<LargeLink*>(header) - 1;
      Unlink(link);
      auto* grown = static_cast<LargeLink*>(std::realloc(link, sizeof(LargeLink) + sizeof(Header) + size));
      if (!grown) {
        Link(link);  // the old block stays
        return nullptr;
      }
      Link(grown);
      auto* moved = reinterpret_cast<Header*>(grown + 1);
      moved->size = size;
      return moved + 1;
    }
  } else if (ClassOf(size) == header->cls) {
    ARENA_UNPOISON(ptr, size);
    header->size = size;
    return ptr;
  }
  const size_t old = header->size;
  void* moved = Alloc(size);
  if (!moved) return nullptr;
  std::memcpy(moved, ptr, std::min(old, size));
  Free(ptr);
  return moved;
}

}  // namespace scr
