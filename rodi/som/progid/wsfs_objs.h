// som/progid/wsfs_objs.h: the database file system objects.
//   "DVN.WSFileSystem"  CWSFileSystem2Obj: Open(path, mode), Close(), IsOpened(),
//       getChunkSize(), fileExists(name), findFile(name) -> id, createFile(name) -> id,
//       deleteFile(name), OpenFile(name, mode) -> a CWSDBFile2Obj
//   CWSDBFile2Obj (made by OpenFile only): Open(name, mode), Close(), Read() -> up to
//       1,024 bytes as a byte array, empty at the end; Write(data, count) -> bytes
//       taken; GetSize()
// Modes are those of bsv::CWSFileSystem2 and bsv::CWSDBFile2. Errors of the file
// system (CWSError, CSQLError) are automation exceptions with their code and message.
//
// A file object holds its file system object, so the file system outlives its files;
// closing or reopening the file system closes its open files first, storing what
// they still buffer, so that no file writes into a database it was not opened on.
#pragma once

#include <basekit/wsfs.h>

#include <memory>
#include <set>
#include <string>

#include "script/dispatch.h"

class CWSDBFile2Obj;

class CWSFileSystem2Obj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgNotOpened[] = "File system is not opened";
  static constexpr char kMsgOpenFileFailed[] = "Unknown error in WSFileSystem.OpenFile";

  CWSFileSystem2Obj();

  void Open(const std::string& path, int32_t mode);
  void Close();
  bool IsOpened();
  int32_t getChunkSize();
  bool fileExists(const std::string& name);
  int32_t findFile(const std::string& name);
  int32_t createFile(const std::string& name);
  bool deleteFile(const std::string& name);
  scr::CRef<CWSDBFile2Obj> OpenFile(const std::string& name, int32_t mode);

  bsv::CWSFileSystem2& FileSystem() { return *fs_; }

protected:
  ~CWSFileSystem2Obj() override;

private:
  friend class CWSDBFile2Obj;
  /// Closes every open file of this file system; rethrows the first failure after all.
  void CloseFiles();

  std::unique_ptr<bsv::CWSFileSystem2> fs_;
  std::set<CWSDBFile2Obj*> files_;  // live file objects, each holding this object
};

class CWSDBFile2Obj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgUnassigned[] = "Unassigned file";
  static constexpr char kMsgBadWriteType[] = "Parameter type is not supported in CWSDBFile2Obj::Write";
  static constexpr int kReadBlock = 1024;
  static constexpr int32_t kArrayErrorCode = 1004;

  /// Takes the file (may be null: an empty object) of owner's file system.
  CWSDBFile2Obj(CWSFileSystem2Obj* owner, std::unique_ptr<bsv::CWSDBFile2> file);

  void Open(const std::string& name, int32_t mode);
  void Close();
  scr::Variant Read();
  /// Writes at most count bytes of data (a byte array or text), never more than the
  /// value holds.
  int32_t Write(const scr::Variant& data, int32_t count);
  int32_t GetSize();

protected:
  ~CWSDBFile2Obj() override;

private:
  friend class CWSFileSystem2Obj;
  bsv::CWSDBFile2& File();

  scr::CRef<CWSFileSystem2Obj> owner_;
  std::unique_ptr<bsv::CWSDBFile2> file_;
};
