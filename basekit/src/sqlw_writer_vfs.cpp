// A file layer over SQLite's default one for a connection that stores many small
// transactions, each line of them in a savepoint of its own.
//
// Temporary files live in memory. SQLite's own in-memory journal (what temp_store=MEMORY
// gives a savepoint) keeps its bytes in blocks of about 1 KiB, each allocated as it is
// written and all freed when the outermost savepoint is released: a savepoint over a
// hundred pages of indexes costs a few hundred allocations. Here a temporary file is one
// growing buffer; SQLite does not shorten a savepoint journal that is not its own
// in-memory kind, so the next savepoint writes over the same bytes.
//
// Writes to the write-ahead log are gathered. SQLite writes each frame as two writes, a
// header of 24 bytes and the page: two system calls a page. Frames are kept in a buffer
// until the one that commits: its header (which, unlike the others, holds the database
// size after the commit) first writes out what is kept, and the commit frame itself goes
// straight to the file. So every frame of a transaction is in the file before SQLite
// publishes the commit to readers, as without the buffer. Frames kept when the write
// lock is given up never committed (a rollback): they are dropped, since by the time a
// later call would write them another connection may have started the log over. Any
// other call on the log (a read, a sync, a size, a truncation) writes the buffer first.
#include <basekit/sqlw.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace sqlw {
namespace {

constexpr char kVfsName[] = "sqlw-writer";

sqlite3_vfs* g_under = nullptr;  // the default layer every named file goes to

// ------------------------------------------------------------------ temporary files

struct MemFile {
  sqlite3_file base;
  unsigned char* data;
  sqlite3_int64 size;
  sqlite3_int64 capacity;
};

MemFile* Mem(sqlite3_file* file) { return reinterpret_cast<MemFile*>(file); }

int MemClose(sqlite3_file* file) {
  MemFile* m = Mem(file);
  sqlite3_free(m->data);
  m->data = nullptr;
  m->size = m->capacity = 0;
  return SQLITE_OK;
}

// Makes room for end bytes; what lies past the size is left as it is.
int Grow(MemFile* m, sqlite3_int64 end) {
  if (end <= m->capacity) return SQLITE_OK;
  const sqlite3_int64 capacity = std::max<sqlite3_int64>({end, 2 * m->capacity, 64 * 1024});
  auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(m->data, static_cast<sqlite3_uint64>(capacity)));
  if (!grown) return SQLITE_IOERR_NOMEM;
  m->data = grown;
  m->capacity = capacity;
  return SQLITE_OK;
}

// Sets the size to end, zeroing the bytes it adds: a buffer keeps what it held before.
int Extend(MemFile* m, sqlite3_int64 end) {
  if (end <= m->size) return SQLITE_OK;
  if (const int rc = Grow(m, end); rc != SQLITE_OK) return rc;
  std::memset(m->data + m->size, 0, static_cast<size_t>(end - m->size));
  m->size = end;
  return SQLITE_OK;
}

int MemRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  MemFile* m = Mem(file);
  sqlite3_int64 have = offset < m->size ? std::min<sqlite3_int64>(amount, m->size - offset) : 0;
  if (have > 0) std::memcpy(out, m->data + offset, static_cast<size_t>(have));
  if (have == amount) return SQLITE_OK;
  // SQLite expects the part past the end zeroed on a short read.
  std::memset(static_cast<unsigned char*>(out) + have, 0, static_cast<size_t>(amount - have));
  return SQLITE_IOERR_SHORT_READ;
}

int MemWrite(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  MemFile* m = Mem(file);
  if (offset < 0 || amount < 0) return SQLITE_IOERR_WRITE;
  const sqlite3_int64 end = offset + amount;
  if (const int rc = Grow(m, end); rc != SQLITE_OK) return rc;
  if (const int rc = Extend(m, offset); rc != SQLITE_OK) return rc;
  std::memcpy(m->data + offset, in, static_cast<size_t>(amount));
  m->size = std::max(m->size, end);
  return SQLITE_OK;
}

int MemTruncate(sqlite3_file* file, sqlite3_int64 size) {
  MemFile* m = Mem(file);
  if (size < 0) return SQLITE_IOERR_TRUNCATE;
  if (size > m->size) return Extend(m, size);
  m->size = size;
  return SQLITE_OK;
}

int MemSync(sqlite3_file*, int) { return SQLITE_OK; }

int MemFileSize(sqlite3_file* file, sqlite3_int64* size) {
  *size = Mem(file)->size;
  return SQLITE_OK;
}

int MemLock(sqlite3_file*, int) { return SQLITE_OK; }

int MemCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}

int MemFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }

int MemSectorSize(sqlite3_file*) { return 4096; }

int MemDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

const sqlite3_io_methods kMemMethods = {
    1,        MemClose, MemRead, MemWrite, MemTruncate, MemSync, MemFileSize, MemLock, MemLock, MemCheckReservedLock,
    MemFileControl, MemSectorSize, MemDeviceCharacteristics,
    nullptr,  nullptr,  nullptr, nullptr, nullptr,      nullptr,
};

// ------------------------------------------------------------------ write-ahead log

struct WalFile {
  sqlite3_file base;
  sqlite3_file* under;  // the default layer's file, in the same allocation
  const char* dbName;   // the database's name as SQLite passed it in
  unsigned char* buffer;
  sqlite3_int64 start;  // file offset of the buffer's first byte
  int length;
  int pageSize;  // from the log's header; 0 not yet known, -1 none: nothing is kept
  bool direct;   // the commit frame is being written: straight to the file
};

// The Unix layer refuses a write of 128 KiB or more ("database or disk is full").
constexpr int kWalHeader = 32, kFrameHeader = 24, kGather = 124 * 1024;
constexpr int kUnderAt = (sizeof(WalFile) + 7) / 8 * 8;

WalFile* Wal(sqlite3_file* file) { return reinterpret_cast<WalFile*>(file); }

// The logs of the databases opened through the layer, by the database's name pointer
// (one per connection); null while a database has no log open.
std::mutex g_logsLock;
std::map<const char*, WalFile*> g_logs;

int WalFlush(WalFile* w) {
  if (w->length == 0) return SQLITE_OK;
  const int length = w->length;
  w->length = 0;
  return w->under->pMethods->xWrite(w->under, w->buffer, length, w->start);
}

uint32_t BigEndian(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The page size in a log header, or -1 when it holds none.
int PageSizeOf(const unsigned char* header) {
  const uint32_t size = BigEndian(header + 8);
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0 ? static_cast<int>(size) : -1;
}

int WalWrite(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  WalFile* w = Wal(file);
  const auto* bytes = static_cast<const unsigned char*>(in);
  if (offset < kWalHeader) {
    // The log's own header, written as the log starts over.
    w->direct = true;
    if (offset == 0 && amount >= kWalHeader) w->pageSize = PageSizeOf(bytes);
  } else if (amount == kFrameHeader) {
    if (w->pageSize == 0) {
      // A log that was there before: its header tells the size of its frames.
      unsigned char header[kWalHeader];
      if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
      const int rc = w->under->pMethods->xRead(w->under, header, kWalHeader, 0);
      w->pageSize = rc == SQLITE_OK ? PageSizeOf(header) : -1;
    }
    // A frame's header, at a frame's start: the database size is zero but in a commit.
    if (w->pageSize > 0 && (offset - kWalHeader) % (w->pageSize + kFrameHeader) == 0)
      w->direct = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  }
  const bool direct = w->direct || w->pageSize <= 0 || amount > kGather;
  if (w->length > 0 && (direct || offset != w->start + w->length || w->length + amount > kGather)) {
    if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
  }
  if (!direct && !w->buffer) w->buffer = static_cast<unsigned char*>(sqlite3_malloc(kGather));
  if (direct || !w->buffer) return w->under->pMethods->xWrite(w->under, in, amount, offset);
  if (w->length == 0) w->start = offset;
  std::memcpy(w->buffer + w->length, in, static_cast<size_t>(amount));
  w->length += amount;
  return SQLITE_OK;
}

int WalClose(sqlite3_file* file) {
  WalFile* w = Wal(file);
  {
    std::lock_guard<std::mutex> guard(g_logsLock);
    if (auto it = g_logs.find(w->dbName); it != g_logs.end() && it->second == w) it->second = nullptr;
  }
  // What is still kept never committed: its transaction was rolled back.
  w->length = 0;
  const int rc = w->under->pMethods->xClose(w->under);
  sqlite3_free(w->buffer);
  w->buffer = nullptr;
  return rc;
}

int WalRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  WalFile* w = Wal(file);
  if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
  return w->under->pMethods->xRead(w->under, out, amount, offset);
}

int WalTruncate(sqlite3_file* file, sqlite3_int64 size) {
  WalFile* w = Wal(file);
  if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
  return w->under->pMethods->xTruncate(w->under, size);
}

int WalSync(sqlite3_file* file, int flags) {
  WalFile* w = Wal(file);
  if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
  return w->under->pMethods->xSync(w->under, flags);
}

int WalFileSize(sqlite3_file* file, sqlite3_int64* size) {
  WalFile* w = Wal(file);
  if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
  return w->under->pMethods->xFileSize(w->under, size);
}

int WalLock(sqlite3_file* file, int level) { return Wal(file)->under->pMethods->xLock(Wal(file)->under, level); }
int WalUnlock(sqlite3_file* file, int level) { return Wal(file)->under->pMethods->xUnlock(Wal(file)->under, level); }
int WalCheckReservedLock(sqlite3_file* file, int* out) {
  return Wal(file)->under->pMethods->xCheckReservedLock(Wal(file)->under, out);
}

int WalFileControl(sqlite3_file* file, int op, void* arg) {
  WalFile* w = Wal(file);
  if (const int rc = WalFlush(w); rc != SQLITE_OK) return rc;
  return w->under->pMethods->xFileControl(w->under, op, arg);
}

int WalSectorSize(sqlite3_file* file) { return Wal(file)->under->pMethods->xSectorSize(Wal(file)->under); }
int WalDeviceCharacteristics(sqlite3_file* file) {
  return Wal(file)->under->pMethods->xDeviceCharacteristics(Wal(file)->under);
}

const sqlite3_io_methods kWalMethods = {
    1,       WalClose, WalRead, WalWrite, WalTruncate, WalSync, WalFileSize, WalLock, WalUnlock, WalCheckReservedLock,
    WalFileControl, WalSectorSize, WalDeviceCharacteristics,
    nullptr, nullptr,  nullptr, nullptr, nullptr,     nullptr,
};

// ------------------------------------------------------------------ main database

// Passes every call through; a release of the write lock drops the frames its log kept.
struct DbFile {
  sqlite3_file base;
  sqlite3_file* under;
  const char* name;
};

DbFile* Db(sqlite3_file* file) { return reinterpret_cast<DbFile*>(file); }
const sqlite3_io_methods* Under(sqlite3_file* file) { return Db(file)->under->pMethods; }

int DbClose(sqlite3_file* file) {
  {
    std::lock_guard<std::mutex> guard(g_logsLock);
    g_logs.erase(Db(file)->name);
  }
  return Under(file)->xClose(Db(file)->under);
}
int DbRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return Under(file)->xRead(Db(file)->under, out, amount, offset);
}
int DbWrite(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  return Under(file)->xWrite(Db(file)->under, in, amount, offset);
}
int DbTruncate(sqlite3_file* file, sqlite3_int64 size) { return Under(file)->xTruncate(Db(file)->under, size); }
int DbSync(sqlite3_file* file, int flags) { return Under(file)->xSync(Db(file)->under, flags); }
int DbFileSize(sqlite3_file* file, sqlite3_int64* size) { return Under(file)->xFileSize(Db(file)->under, size); }
int DbLock(sqlite3_file* file, int level) { return Under(file)->xLock(Db(file)->under, level); }
int DbUnlock(sqlite3_file* file, int level) { return Under(file)->xUnlock(Db(file)->under, level); }
int DbCheckReservedLock(sqlite3_file* file, int* out) { return Under(file)->xCheckReservedLock(Db(file)->under, out); }
int DbFileControl(sqlite3_file* file, int op, void* arg) { return Under(file)->xFileControl(Db(file)->under, op, arg); }
int DbSectorSize(sqlite3_file* file) { return Under(file)->xSectorSize(Db(file)->under); }
int DbDeviceCharacteristics(sqlite3_file* file) { return Under(file)->xDeviceCharacteristics(Db(file)->under); }
int DbShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Under(file)->xShmMap(Db(file)->under, region, size, extend, out);
}
int DbShmLock(sqlite3_file* file, int offset, int n, int flags) {
  // The write lock is the first of the shared-memory locks.
  if (offset == 0 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
    std::lock_guard<std::mutex> guard(g_logsLock);
    if (auto it = g_logs.find(Db(file)->name); it != g_logs.end() && it->second) it->second->length = 0;
  }
  return Under(file)->xShmLock(Db(file)->under, offset, n, flags);
}
void DbShmBarrier(sqlite3_file* file) { Under(file)->xShmBarrier(Db(file)->under); }
int DbShmUnmap(sqlite3_file* file, int deleteFlag) { return Under(file)->xShmUnmap(Db(file)->under, deleteFlag); }
int DbFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Under(file)->xFetch(Db(file)->under, offset, amount, out);
}
int DbUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return Under(file)->xUnfetch(Db(file)->under, offset, page);
}

// By the version of the layer below: what it cannot do, the wrapper does not offer.
const sqlite3_io_methods kDbMethods[] = {
    {1, DbClose, DbRead, DbWrite, DbTruncate, DbSync, DbFileSize, DbLock, DbUnlock, DbCheckReservedLock, DbFileControl,
     DbSectorSize, DbDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {2, DbClose, DbRead, DbWrite, DbTruncate, DbSync, DbFileSize, DbLock, DbUnlock, DbCheckReservedLock, DbFileControl,
     DbSectorSize, DbDeviceCharacteristics, DbShmMap, DbShmLock, DbShmBarrier, DbShmUnmap, nullptr, nullptr},
    {3, DbClose, DbRead, DbWrite, DbTruncate, DbSync, DbFileSize, DbLock, DbUnlock, DbCheckReservedLock, DbFileControl,
     DbSectorSize, DbDeviceCharacteristics, DbShmMap, DbShmLock, DbShmBarrier, DbShmUnmap, DbFetch, DbUnfetch},
};

// ------------------------------------------------------------------ the layer

// Opens a file of the default layer behind a wrapper of ours at the start of file.
int OpenUnder(const char* name, sqlite3_file* file, sqlite3_file** under, int flags, int* outFlags) {
  *under = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kUnderAt);
  const int rc = g_under->xOpen(g_under, name, *under, flags, outFlags);
  if (rc != SQLITE_OK && (*under)->pMethods) (*under)->pMethods->xClose(*under);
  return rc;
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  if (!name) {
    // A temporary file: a savepoint or statement journal, a temporary table or index, a
    // sort run. Each is deleted when closed.
    MemFile* m = Mem(file);
    m->data = nullptr;
    m->size = m->capacity = 0;
    m->base.pMethods = &kMemMethods;
    if (outFlags) *outFlags = flags;
    return SQLITE_OK;
  }
  if (flags & SQLITE_OPEN_MAIN_DB) {
    DbFile* d = Db(file);
    d->name = name;
    if (const int rc = OpenUnder(name, file, &d->under, flags, outFlags); rc != SQLITE_OK) {
      d->base.pMethods = nullptr;
      return rc;
    }
    std::lock_guard<std::mutex> guard(g_logsLock);
    g_logs[name] = nullptr;
    d->base.pMethods = &kDbMethods[std::clamp(d->under->pMethods->iVersion, 1, 3) - 1];
    return SQLITE_OK;
  }
  if (flags & SQLITE_OPEN_WAL) {
    WalFile* w = Wal(file);
    w->dbName = sqlite3_filename_database(name);
    w->buffer = nullptr;
    w->start = 0;
    w->length = 0;
    w->pageSize = 0;
    w->direct = true;
    if (const int rc = OpenUnder(name, file, &w->under, flags, outFlags); rc != SQLITE_OK) {
      w->base.pMethods = nullptr;
      return rc;
    }
    std::lock_guard<std::mutex> guard(g_logsLock);
    auto it = g_logs.find(w->dbName);
    // Of a database not known here nothing is kept: nothing would drop what a rollback
    // left in the buffer.
    if (it != g_logs.end())
      it->second = w;
    else
      w->pageSize = -1;
    w->base.pMethods = &kWalMethods;
    return SQLITE_OK;
  }
  return g_under->xOpen(g_under, name, file, flags, outFlags);
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) { return g_under->xDelete(g_under, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_under->xAccess(g_under, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_under->xFullPathname(g_under, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_under->xDlOpen(g_under, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_under->xDlError(g_under, size, out); }
void (*DlSym(sqlite3_vfs*, void* lib, const char* symbol))(void) { return g_under->xDlSym(g_under, lib, symbol); }
void DlClose(sqlite3_vfs*, void* lib) { g_under->xDlClose(g_under, lib); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_under->xRandomness(g_under, size, out); }
int Sleep(sqlite3_vfs*, int micros) { return g_under->xSleep(g_under, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_under->xCurrentTime(g_under, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return g_under->xGetLastError ? g_under->xGetLastError(g_under, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_under->iVersion >= 2 && g_under->xCurrentTimeInt64) return g_under->xCurrentTimeInt64(g_under, out);
  double days = 0;
  const int rc = g_under->xCurrentTime(g_under, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs g_vfs;

}  // namespace

const char* WriterVfs() {
  static const char* const name = [] {
    sqlite3_initialize();
    g_under = sqlite3_vfs_find(nullptr);
    if (!g_under) return static_cast<const char*>(nullptr);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = std::max<int>({static_cast<int>(sizeof(MemFile)), kUnderAt + g_under->szOsFile});
    g_vfs.mxPathname = g_under->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK ? kVfsName : static_cast<const char*>(nullptr);
  }();
  return name;
}

}  // namespace sqlw
