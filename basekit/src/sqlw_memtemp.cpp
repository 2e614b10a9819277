// A file layer over SQLite's default one that keeps temporary files in memory.
//
// SQLite's own in-memory journal (what temp_store=MEMORY gives a savepoint) keeps its
// bytes in blocks of about 1 KiB, each allocated as it is written and all freed when the
// outermost savepoint is released: a savepoint over a hundred pages of indexes costs a
// few hundred allocations. Here a temporary file is one growing buffer. SQLite does not
// shorten a savepoint journal that is not its own in-memory kind, so the next savepoint
// writes over the same bytes; the buffer goes when the file closes (at the commit).
#include <basekit/sqlw.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace sqlw {
namespace {

constexpr char kVfsName[] = "memtemp";

struct MemFile {
  sqlite3_file base;
  unsigned char* data;
  sqlite3_int64 size;
  sqlite3_int64 capacity;
};

sqlite3_vfs* g_under = nullptr;  // the default layer every named file goes to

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

// A file without a name is a temporary one: a savepoint or statement journal, a
// temporary table or index, a sort run. Each is deleted when closed.
int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  if (name) return g_under->xOpen(g_under, name, file, flags, outFlags);
  MemFile* m = Mem(file);
  m->data = nullptr;
  m->size = m->capacity = 0;
  m->base.pMethods = &kMemMethods;
  if (outFlags) *outFlags = flags;
  return SQLITE_OK;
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

const char* MemoryTempVfs() {
  static const char* const name = [] {
    sqlite3_initialize();
    g_under = sqlite3_vfs_find(nullptr);
    if (!g_under) return static_cast<const char*>(nullptr);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = std::max<int>(g_under->szOsFile, static_cast<int>(sizeof(MemFile)));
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
