// The database file system: CWSError, CWSFileSystem2 and CWSDBFile2.
// Every text that goes into SQL is quoted with %q.
#include <basekit/wsfs.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// ---------------------------------------------------------------- CWSError

CWSError::CWSError(int32_t code, const char* description) : code_(code) {
  size_t n = description ? std::strlen(description) : 0;
  if (n > sizeof description_ - 1) n = sizeof description_ - 1;
  if (n) std::memcpy(description_, description, n);
  description_[n] = 0;
}

CWSError::CWSError(const CWSError& other) : code_(other.code_) {
  std::memcpy(description_, other.description_, sizeof description_);
}

CWSError& CWSError::operator=(const CWSError& other) {
  code_ = other.code_;
  std::memcpy(description_, other.description_, sizeof description_);
  return *this;
}

CWSError::~CWSError() = default;

const char* CWSError::getDescription() const { return description_; }

namespace bsv {
namespace {

const char* text(const char* s) { return s ? s : ""; }

int toInt(const char* s) { return s ? static_cast<int>(std::strtol(s, nullptr, 10)) : 0; }

}  // namespace

// ---------------------------------------------------------------- file system

CWSFileSystem2::CWSFileSystem2() : db_(new (std::nothrow) sqlw::SQLDB) {
  if (!db_) throw CWSError(CWSError::kOutOfMemory, "new failed allocate database for file system");
}

CWSFileSystem2::~CWSFileSystem2() {
  try {
    Close();
  } catch (...) {
  }
}

sqlw::SQLDB& CWSFileSystem2::db() const {
  if (!db_) throw CWSError(0, "no database assigned to file system");
  return *db_;
}

bool CWSFileSystem2::IsOpened() const { return db().IsOpened(); }

void CWSFileSystem2::Open(const char* path, int flags) {
  sqlw::SQLDB& d = db();
  Close();
  d.Open(path, (flags & FS_OPEN_EXISTING) ? 1 : (flags & FS_CREATE_NEW) ? 4 : 2);
  flags_ = flags;
  try {
    if (flags & FS_TRANSACTION) d.BeginTrans();
    sqlw::DDLQuery ddl(d);
    if (!ddl.TableExists("fat")) createTables();
  } catch (...) {
    d.CloseAllTrans(false);
    d.Close();
    flags_ = 0;
    throw;
  }
}

void CWSFileSystem2::createTables() {
  sqlw::SQLDB& d = db();
  // All or nothing: a half-made schema would pass the "fat exists" probe next time.
  const bool own = d.GetTransCount() == 0;
  if (own) d.BeginTrans();
  d.ExecSQL("create table fat(path, data, fileID, chunkNo, chunkLen);");
  d.ExecSQL("create index IX_FAT_PATH on fat(path)");
  d.ExecSQL("create index IX_FAT_FILEIDCHUNKNO on fat(fileID, chunkNo)");
  d.ExecSQL("create table props(id, val)");
  d.ExecSQL("create index IX_PROPS_ID on props(ID)");
  d.ExecSQLF("insert into props(id, val) values(%d, %d)", 1, chunkSize_);
  d.ExecSQLF("insert into props(id, val) values(%d, '1.1')", 2);
  d.ExecSQL("create table fileProps(fileID, propID, val)");
  d.ExecSQL("create index IX_FILEPROPS_FILEIDPROPIDVAL on fileProps(fileID, propID, val)");
  d.ExecSQL("create trigger TR_FILEDELETE delete on fat begin delete from fileProps where fileID=old.fileID; end");
  if (own && d.CommitTrans() > 0) throw sqlw::CSQLError(1, sqlite3_errmsg(d.handle()));
}

void CWSFileSystem2::Close() {
  sqlw::SQLDB& d = db();
  if (d.IsOpened() && (flags_ & FS_TRANSACTION) && d.GetTransCount() > 0 && d.CommitTrans() > 0) {
    // The writes of the whole session are at stake: say so rather than close quietly.
    sqlw::CSQLError err(1, sqlite3_errmsg(d.handle()));
    d.CloseAllTrans(false);
    d.Close();
    flags_ = 0;
    throw err;
  }
  d.CloseAllTrans(false);
  d.Close();
  flags_ = 0;
}

int CWSFileSystem2::findFile(const char* path) {
  sqlw::SQLQuery q(&db());
  try {
    q.SQLCompileF("select fileID from fat where path='%q' limit 1", text(path));
    return q.SQLNext() ? toInt(q.SQLValue(0)) : 0;
  } catch (const sqlw::CSQLError&) {
    return 0;
  }
}

int CWSFileSystem2::createFile(const char* path) {
  sqlw::SQLDB& d = db();
  try {
    sqlw::SQLQuery q(&d);
    q.SQLCompile("select ifnull(max(fileID),0)+1 from fat");
    if (!q.SQLNext()) throw CWSError(CWSError::kOutOfMemory, "unable to get new file handle");
    int id = toInt(q.SQLValue(0));
    q.Close();
    d.ExecSQLF("insert into fat(path, data, fileID, chunkNo, chunkLen) values('%q', null, %d, 0, 0)", text(path), id);
    return id;
  } catch (const sqlw::CSQLError&) {
    return 0;
  }
}

int CWSFileSystem2::createFolder(const char* path) {
  int id = createFile(path);
  if (!id) return 0;
  try {
    db().ExecSQLF("insert into fileProps(fileID, propID, val) values(%d, 0, 'folder')", id);
  } catch (const sqlw::CSQLError&) {
    // Without its property the entry would pass for a plain file.
    try {
      db().ExecSQLF("delete from fat where fileID=%d", id);
    } catch (const sqlw::CSQLError&) {
    }
    return 0;
  }
  return id;
}

bool CWSFileSystem2::deleteFile(const char* path) {
  int id = findFile(path);
  if (!id) return false;
  // A failure propagates: the file is still there, so "deleted" would be a lie.
  db().ExecSQLF("delete from fat where fileID=%d", id);
  return true;
}

bool CWSFileSystem2::fileExists(const char* path) { return findFile(path) != 0; }

void CWSFileSystem2::setFSProp(int id, const char* value) {
  sqlw::SQLDB& d = db();
  if (id < kFirstUserProp)
    throw CWSError(CWSError::kInvalidArg, "Use system reserved property index is not permitted in this context");
  d.ExecSQLF("insert into props(id, val) values(%d, '%q')", id, text(value));
}

// ---------------------------------------------------------------- file

CWSDBFile2::CWSDBFile2(CWSFileSystem2* fs) : fs_(fs) {}

CWSDBFile2::~CWSDBFile2() {
  try {
    Close();
  } catch (...) {
  }
}

CWSFileSystem2& CWSDBFile2::fs() const {
  if (!fs_ || !fs_->getRawDB() || !fs_->IsOpened()) throw CWSError(0, "no file system assigned or invalid file system");
  return *fs_;
}

void CWSDBFile2::createBuffer() {
  // Reading keeps the rest of one chunk, writing less than one chunk.
  bufferSize_ = 2 * fs().getChunkSize() + 1;
  buffer_.reset(new (std::nothrow) unsigned char[bufferSize_]);
  if (!buffer_) throw CWSError(CWSError::kOutOfMemory, "new failed to allocate buffer in CWSDBFile2::createBuffer()");
  held_ = 0;
  readPos_ = 0;
}

void CWSDBFile2::Open(const char* path, int flags) {
  Close();
  CWSFileSystem2& f = fs();
  int id = 0;
  if (flags & WS_WRITE) {
    f.deleteFile(path);
    id = f.createFile(path);
  } else if (flags & WS_READ) {
    id = f.findFile(path);
  }
  if (!id) throw CWSError(CWSError::kInvalidArg, "requested mode is not supported");
  if (!(flags & WS_WRITE)) {
    query_ = std::make_unique<sqlw::SQLQuery>(f.getRawDB());
    // Ordered: the index makes this the natural order too, but nothing promises it.
    query_->SQLCompileF("select data, chunkNo, chunkLen from fat where fileID=%d and chunkNo>0 order by chunkNo", id);
  }
  try {
    createBuffer();
  } catch (...) {
    query_.reset();
    throw;
  }
  fileId_ = id;
  flags_ = flags;
  lastChunk_ = 0;
}

int CWSDBFile2::Write(const void* bytes, int count) {
  fs();
  if (!fileId_ || !(flags_ & WS_WRITE))
    throw CWSError(CWSError::kInvalidArg, "file is not opened for writing in CWSDBFile2::Write");
  if (count <= 0 || !bytes) return 0;
  const int chunk = fs_->getChunkSize();
  const auto* in = static_cast<const unsigned char*>(bytes);
  int taken = 0;
  while (taken < count) {
    int n = std::min(chunk - held_, count - taken);
    std::memcpy(buffer_.get() + held_, in + taken, static_cast<size_t>(n));
    held_ += n;
    taken += n;
    if (held_ >= chunk) rawWrite();
  }
  return taken;
}

void CWSDBFile2::rawWrite() {
  if (held_ > bufferSize_ - 1) throw CWSError(CWSError::kInvalidArg, "buffer overrun in CWSDBFile2::rawWrite");
  sqlw::SQLDB& d = *fs().getRawDB();
  const int chunkNo = lastChunk_ + 1;
  if (flags_ & WS_BINARY) {
    std::vector<unsigned char> encoded(static_cast<size_t>(2 + (257 * held_) / 254 + 1));
    int len = sqlw::sqlite_encode_binary(buffer_.get(), held_, encoded.data());
    d.ExecSQLF("insert into fat(path, data, fileID, chunkNo, chunkLen) values(null, '%q', %d, %d, %d)",
               reinterpret_cast<const char*>(encoded.data()), fileId_, chunkNo, len);
  } else {
    // Text mode: the chunk is a zero-terminated text, so it ends at its first zero byte.
    buffer_[held_] = 0;
    d.ExecSQLF("insert into fat(path, data, fileID, chunkNo, chunkLen) values(null, '%q', %d, %d, %d)",
               reinterpret_cast<const char*>(buffer_.get()), fileId_, chunkNo, held_);
  }
  lastChunk_ = chunkNo;
  held_ = 0;
}

int CWSDBFile2::Read(void* buffer, int count) {
  fs();
  if (!query_) throw CWSError(CWSError::kOutOfMemory, "no query allocated for reading in CWSDBFile2::Read");
  if (count <= 0 || !buffer) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  int done = std::min(count, held_ - readPos_);
  std::memcpy(out, buffer_.get() + readPos_, static_cast<size_t>(done));
  readPos_ += done;
  const int chunk = fs_->getChunkSize();
  while (done < count && query_->SQLNext()) {
    const char* data = query_->SQLValue(0);
    if (!data) data = "";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t stored = std::strlen(data);
    std::vector<unsigned char> decoded;
    int n;
    if (flags_ & WS_BINARY) {
      try {
        decoded.resize(stored + 1);
      } catch (const std::bad_alloc&) {
        throw CWSError(CWSError::kOutOfMemory, "Failed to allocate buffer in CMemW::CMemW");
      }
      n = stored ? sqlw::sqlite_decode_binary(bytes, decoded.data()) : 0;
      if (n < 0) throw CWSError(CWSError::kInvalidArg, "invalid chunk data in CWSDBFile2::Read");
      bytes = decoded.data();
    } else {
      n = stored > static_cast<size_t>(chunk) ? chunk + 1 : static_cast<int>(stored);
    }
    // A chunk larger than the file system's chunk size would not fit the buffer.
    if (n > chunk) throw CWSError(CWSError::kInvalidArg, "buffer overrun in CWSDBFile2::Read");
    int take = std::min(n, count - done);
    std::memcpy(out + done, bytes, static_cast<size_t>(take));
    done += take;
    held_ = n - take;
    readPos_ = 0;
    std::memcpy(buffer_.get(), bytes + take, static_cast<size_t>(held_));
  }
  return done;
}

int CWSDBFile2::GetSize() { return 0; }

void CWSDBFile2::release() {
  query_.reset();
  buffer_.reset();
  bufferSize_ = 0;
  held_ = 0;
  readPos_ = 0;
  fileId_ = 0;
  flags_ = 0;
  lastChunk_ = 0;
}

void CWSDBFile2::Close() {
  if (!fileId_) return;
  try {
    if ((flags_ & WS_WRITE) && held_ > 0) rawWrite();
  } catch (...) {
    release();
    throw;
  }
  release();
}

}  // namespace bsv
