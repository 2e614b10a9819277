// basekit/wsfs.h: a file system whose files are rows of one SQLite database.
//
// Table fat holds, per file, a header row (path, file id, chunk 0) and data rows
// (chunk numbers from 1, at most getChunkSize() bytes each); props holds the file
// system's own properties (ids below 65,535 are reserved: 1 chunk size, 2 format
// version); fileProps holds per-file properties (property 0 "folder" marks a folder).
// The layout is shared with files written by earlier versions and must not change.
//
// Nothing here locks: a file system and its file objects belong to one thread.
#pragma once

#include <basekit/export.h>
#include <basekit/sqlw.h>
#include <basekit/wserror.h>

#include <memory>

namespace bsv {

class BASEKIT_API CWSFileSystem2 {
 public:
  /// Open flags.
  enum : int {
    FS_OPEN_EXISTING = 1,  // the database file must exist
    FS_CREATE_NEW = 2,     // the database file is recreated empty
    FS_TRANSACTION = 8,    // everything up to Close is one transaction
  };
  /// Properties of the file system itself use ids below this one.
  static constexpr int kFirstUserProp = 65535;

  /// Throws CWSError kOutOfMemory when the connection cannot be allocated.
  CWSFileSystem2();
  /// Closes as Close does; a failing commit is lost here, so call Close first.
  virtual ~CWSFileSystem2();
  CWSFileSystem2(const CWSFileSystem2&) = delete;
  CWSFileSystem2& operator=(const CWSFileSystem2&) = delete;

  /// Closes an open database first, then opens path and creates the tables when
  /// table fat is missing. SQL failures throw sqlw::CSQLError and leave it closed.
  void Open(const char* path, int flags);
  /// Commits the transaction of FS_TRANSACTION and closes. A failed commit is
  /// rolled back, the database closed, and sqlw::CSQLError thrown.
  void Close();
  bool IsOpened() const;

  /// The id of the first file of that path; 0 when none or when the query fails.
  int findFile(const char* path);
  /// Adds a header row under the next id and returns it; 0 when SQL fails. The
  /// path is not checked for an existing entry.
  int createFile(const char* path);
  /// createFile plus the "folder" property; 0 when either insert fails.
  int createFolder(const char* path);
  /// False when no such file; otherwise deletes its rows (a trigger removes its
  /// properties) and returns true. A failing delete throws sqlw::CSQLError.
  bool deleteFile(const char* path);
  bool fileExists(const char* path);
  /// Stores a property of the file system; ids below kFirstUserProp throw
  /// CWSError kInvalidArg.
  void setFSProp(int id, const char* value);

  int getChunkSize() const { return chunkSize_; }
  /// The connection, owned by this object.
  sqlw::SQLDB* getRawDB() const { return db_.get(); }

 private:
  sqlw::SQLDB& db() const;
  void createTables();

  std::unique_ptr<sqlw::SQLDB> db_;
  int chunkSize_ = 1024;
  int flags_ = 0;
};

/// One file of a CWSFileSystem2, read or written sequentially.
class BASEKIT_API CWSDBFile2 {
 public:
  /// Open flags.
  enum : int {
    WS_READ = 1,    // read an existing file
    WS_WRITE = 2,   // write a new file; one of that path is deleted first
    WS_BINARY = 16  // chunks are stored encoded, so zero bytes survive
  };

  /// The file system is borrowed and must outlive the file.
  explicit CWSDBFile2(CWSFileSystem2* fs);
  /// Closes as Close does; a chunk that cannot be stored here is lost, so call
  /// Close first.
  virtual ~CWSDBFile2();
  CWSDBFile2(const CWSDBFile2&) = delete;
  CWSDBFile2& operator=(const CWSDBFile2&) = delete;

  /// Closes first. WS_WRITE wins over WS_READ. A missing file (or neither flag)
  /// throws CWSError kInvalidArg "requested mode is not supported".
  virtual void Open(const char* path, int flags);
  /// Copies up to count bytes in order; 0 at the end of the file.
  virtual int Read(void* buffer, int count);
  /// Takes all count bytes; every full chunk is stored at once, the rest at Close.
  virtual int Write(const void* bytes, int count);
  /// Always 0: a file's size is not kept.
  virtual int GetSize();
  /// Stores the last partial chunk of a written file and closes. The file is
  /// closed even when storing throws.
  virtual void Close();

  bool IsOpen() const { return fileId_ != 0; }

 private:
  CWSFileSystem2& fs() const;
  void createBuffer();
  void rawWrite();
  void release();

  CWSFileSystem2* fs_;
  int fileId_ = 0;
  int flags_ = 0;
  std::unique_ptr<sqlw::SQLQuery> query_;  // only for reading
  std::unique_ptr<unsigned char[]> buffer_;
  int bufferSize_ = 0;
  int held_ = 0;     // bytes in buffer_
  int readPos_ = 0;  // reading: the next byte of buffer_ to hand out
  int lastChunk_ = 0;
};

}  // namespace bsv
