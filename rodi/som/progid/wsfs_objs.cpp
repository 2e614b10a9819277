// som/progid/wsfs_objs.cpp: the database file system objects over basekit's
// CWSFileSystem2 and CWSDBFile2.
#include "som/progid/wsfs_objs.h"

#include <algorithm>
#include <new>
#include <vector>

#include "som/progid/sql_objs.h"

namespace {

/// Runs f, turning the file system's errors into automation exceptions.
template <class F>
auto Guarded(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const CWSError& e) {
    throw scr::CDispException(e.getDescription(), e.getCode());
  } catch (const sqlw::CSQLError& e) {
    RaiseSQLError(e);
  }
}

std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// ---- CWSFileSystem2Obj ----------------------------------------------------------------

const scr::DispatchMap& CWSFileSystem2Obj::ClassDispatchMap() {
  using W = CWSFileSystem2Obj;
  static const scr::DispatchMap map = scr::DispatchBuilder<W, scr::CDispObject>("CWSFileSystem2Obj")
                                          .Method("Open", &W::Open)
                                          .Method("Close", &W::Close)
                                          .Method("IsOpened", &W::IsOpened)
                                          .Method("getChunkSize", &W::getChunkSize)
                                          .Method("fileExists", &W::fileExists)
                                          .Method("findFile", &W::findFile)
                                          .Method("createFile", &W::createFile)
                                          .Method("deleteFile", &W::deleteFile)
                                          .Method("OpenFile", &W::OpenFile);
  return map;
}

CWSFileSystem2Obj::CWSFileSystem2Obj() : fs_(std::make_unique<bsv::CWSFileSystem2>()) {}

CWSFileSystem2Obj::~CWSFileSystem2Obj() {
  // Every file object holds this one, so none is left here; the file system's own
  // destructor closes the database.
}

void CWSFileSystem2Obj::CloseFiles() {
  std::exception_ptr first;
  // A copy: closing a file does not unregister it, but stay safe against that.
  std::vector<CWSDBFile2Obj*> files(files_.begin(), files_.end());
  for (CWSDBFile2Obj* file : files) {
    try {
      if (file->file_) file->file_->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void CWSFileSystem2Obj::Open(const std::string& path, int32_t mode) {
  Guarded([&] {
    CloseFiles();
    fs_->Open(Slashed(path).c_str(), mode);
  });
}

void CWSFileSystem2Obj::Close() {
  Guarded([&] {
    std::exception_ptr failed;
    try {
      CloseFiles();
    } catch (...) {
      failed = std::current_exception();
    }
    fs_->Close();
    if (failed) std::rethrow_exception(failed);
  });
}

bool CWSFileSystem2Obj::IsOpened() {
  return Guarded([&] { return fs_->IsOpened(); });
}

int32_t CWSFileSystem2Obj::getChunkSize() {
  return Guarded([&] { return fs_->getChunkSize(); });
}

bool CWSFileSystem2Obj::fileExists(const std::string& name) {
  return Guarded([&] { return fs_->fileExists(name.c_str()); });
}

int32_t CWSFileSystem2Obj::findFile(const std::string& name) {
  return Guarded([&] { return fs_->findFile(name.c_str()); });
}

int32_t CWSFileSystem2Obj::createFile(const std::string& name) {
  return Guarded([&] { return fs_->createFile(name.c_str()); });
}

bool CWSFileSystem2Obj::deleteFile(const std::string& name) {
  return Guarded([&] { return fs_->deleteFile(name.c_str()); });
}

scr::CRef<CWSDBFile2Obj> CWSFileSystem2Obj::OpenFile(const std::string& name, int32_t mode) {
  try {
    if (!fs_->IsOpened()) throw CWSError(0, kMsgNotOpened);
    auto file = std::make_unique<bsv::CWSDBFile2>(fs_.get());
    file->Open(name.c_str(), mode);
    return scr::MakeRef<CWSDBFile2Obj>(this, std::move(file));
  } catch (const CWSError& e) {
    throw scr::CDispException(e.getDescription(), e.getCode());
  } catch (...) {
    throw scr::CDispException(kMsgOpenFileFailed);
  }
}

// ---- CWSDBFile2Obj ----------------------------------------------------------------------

const scr::DispatchMap& CWSDBFile2Obj::ClassDispatchMap() {
  using F = CWSDBFile2Obj;
  static const scr::DispatchMap map = scr::DispatchBuilder<F, scr::CDispObject>("CWSDBFile2Obj")
                                          .Method("Open", &F::Open)
                                          .Method("Close", &F::Close)
                                          .Method("Read", &F::Read)
                                          .Method("Write", &F::Write)
                                          .Method("GetSize", &F::GetSize);
  return map;
}

CWSDBFile2Obj::CWSDBFile2Obj(CWSFileSystem2Obj* owner, std::unique_ptr<bsv::CWSDBFile2> file)
    : owner_(owner), file_(std::move(file)) {
  if (owner_) owner_->files_.insert(this);
}

CWSDBFile2Obj::~CWSDBFile2Obj() {
  // The file's destructor closes it, storing a last partial chunk when it can.
  file_.reset();
  if (owner_) owner_->files_.erase(this);
}

bsv::CWSDBFile2& CWSDBFile2Obj::File() {
  if (!file_) throw scr::CDispException(kMsgUnassigned);
  return *file_;
}

void CWSDBFile2Obj::Open(const std::string& name, int32_t mode) {
  bsv::CWSDBFile2& file = File();
  Guarded([&] { file.Open(name.c_str(), mode); });
}

void CWSDBFile2Obj::Close() {
  bsv::CWSDBFile2& file = File();
  Guarded([&] { file.Close(); });
}

scr::Variant CWSDBFile2Obj::Read() {
  bsv::CWSDBFile2& file = File();
  return Guarded([&] {
    unsigned char buffer[kReadBlock];
    int n = file.Read(buffer, kReadBlock);
    if (n <= 0) return scr::Variant();
    try {
      return scr::Variant(std::vector<uint8_t>(buffer, buffer + n));
    } catch (const std::bad_alloc&) {
      throw scr::CDispException("Out of Memory", kArrayErrorCode);
    }
  });
}

int32_t CWSDBFile2Obj::Write(const scr::Variant& data, int32_t count) {
  bsv::CWSDBFile2& file = File();
  const void* bytes;
  size_t held;
  if (data.Type() == scr::VarType::Bytes) {
    bytes = data.GetBytes().data();
    held = data.GetBytes().size();
  } else if (data.Type() == scr::VarType::String) {
    bytes = data.GetString().data();
    held = data.GetString().size();
  } else {
    throw scr::CDispException(kMsgBadWriteType);
  }
  // Never more than the value holds: a count beyond it would store whatever memory
  // follows the value.
  const int n = count > 0 ? static_cast<int>(std::min(static_cast<size_t>(count), held)) : 0;
  return Guarded([&] { return file.Write(bytes, n); });
}

int32_t CWSDBFile2Obj::GetSize() {
  bsv::CWSDBFile2& file = File();
  return Guarded([&] { return file.GetSize(); });
}
