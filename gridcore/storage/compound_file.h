// Compound files ([MS-CFB]) read into memory and written from memory, and the
// template store that keeps a template's elements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/bytes.h"

namespace gridcore {

// One element of a compound file: a stream with its bytes, or a storage with
// children. Names stay UTF-16 so that "\x05SummaryInformation" round-trips.
struct TXlsStorage {
  std::u16string name;
  bool is_storage = false;
  std::vector<uint8_t> stream;
  std::vector<TXlsStorage> children;  // in enumeration order
};

// The top-level elements of a compound file, in enumeration order.
using TXlsStorageList = std::vector<TXlsStorage>;

// Parses a whole compound file. Not a compound file: "The file "%s" is
// invalid" with path; a broken chain, directory or stream: "Can't read file
// "%s"" with the storage's name (the path for the root).
TXlsStorageList ReadCompoundFile(const std::vector<uint8_t>& bytes, const std::string& path);
// Writes a version-3 compound file; deterministic, every unused byte zero.
std::vector<uint8_t> WriteCompoundFile(const TXlsStorageList& top);

// Reads a file whole; a failing open or read raises the system's error text.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Creates path exclusively and writes bytes. An existing file: "Can't write to
// file "%s". Check it is not in use by another user"; a failed write removes
// the file and raises "Error writing output file". The bytes reach the disk before the
// name appears, so nothing empty or cut is ever left under it.
void WriteFileExclusive(const std::string& path, const std::vector<uint8_t>& bytes);

// Load template: the compound file at path as a storage list.
TXlsStorageList LoadTemplate(const std::string& path);
// Orders two element names as compound files do: the shorter first, then code unit by
// code unit after upper-casing. 0 means the same name, whatever the case.
int CompareNames(const std::u16string& a, const std::u16string& b);
// The first top-level element named name (in any case); none raises "Can't open Stream "%s"".
const TXlsStorage& FindStream(const TXlsStorageList& list, const std::u16string& name);

class TOle2Storage;

// A stream of the current storage of a TOle2Storage.
class TOle2Stream {
 public:
  size_t Read(void* dst, size_t n);
  void Write(const void* src, size_t n);
  void Seek(size_t pos) { pos_ = pos; }
  size_t Size() const { return bytes_->size(); }

 private:
  friend class TOle2Storage;
  explicit TOle2Stream(std::vector<uint8_t>* bytes) : bytes_(bytes) {}
  std::vector<uint8_t>* bytes_;
  size_t pos_ = 0;
};

// One open compound file over the in-memory model: entering and leaving
// storages is a stack; opening a stream gives a byte stream.
class TOle2Storage {
 public:
  static TOle2Storage OpenRead(const std::string& path);
  static TOle2Storage CreateFile(const std::string& path);
  // In memory: Close copies the whole file into target.
  static TOle2Storage CreateInMemory(TMemStream* target);

  void EnterStorage(const std::u16string& name);
  void LeaveStorage();
  TOle2Stream OpenStream(const std::u16string& name);
  // Writes the file (or the target stream) in write mode.
  void Close();
  const TXlsStorageList& Elements() const { return root_; }

 private:
  TOle2Storage() = default;
  TXlsStorageList& Current();
  bool write_ = false;
  std::string path_;
  TMemStream* target_ = nullptr;
  TXlsStorageList root_;
  std::vector<TXlsStorage*> stack_;
};

// Writes one element into the open storage: a non-empty stream as a stream, a
// storage with children as a storage; an empty element is left out.
void WriteElement(const TXlsStorage& element, TOle2Storage& storage);

// A whole .xls: every top-level element of the template but "Workbook",
// written in order, then the "Workbook" stream with the given bytes.
std::vector<uint8_t> ComposeXls(const TXlsStorageList& tmpl, const std::vector<uint8_t>& workbook);

// Hands out ready storage lists for templates; the adapter asks it first.
class TXlsBaseTemplateStore {
 public:
  virtual ~TXlsBaseTemplateStore() = default;
  virtual bool Find(const std::string& path, TXlsStorageList& out) = 0;
};

std::u16string U16(const char* ascii);

}  // namespace gridcore
