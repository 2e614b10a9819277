// platform/resfile.h: resource files, modules of resources loaded as data only.
//
// A resource file is a container of our own design holding resources by type
// and name, as a program module held them; names of numbered resources are
// written in decimal ("1000"). Lookups go through platform/resource.h
// (FindResource on Module()). Layout, all numbers little-endian:
//
//   magic   8 bytes   "RDRS" 0D 0A 1A 0A
//   count   u32       number of entries, at most 65535
//   entry   count times:
//     u16 type length (1..255), type bytes
//     u16 name length (1..255), name bytes
//     u32 data length, data bytes
//
// Nothing may follow the last entry, a type and name pair appears once, and the
// file is at most 16 MiB. A file that breaks any of this does not load.
#pragma once

#include <platform/export.h>
#include <platform/resource.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class PLATFORM_API ResourceFile {
public:
  /// Loads a file. Null with the last error set when it cannot be read (errno)
  /// or is not a resource file (ENOEXEC).
  static std::unique_ptr<ResourceFile> Load(const std::string& path);
  ~ResourceFile();
  ResourceFile(const ResourceFile&) = delete;
  ResourceFile& operator=(const ResourceFile&) = delete;

  /// Valid while this object lives.
  const ResourceModule* Module() const { return &module_; }

private:
  ResourceFile() = default;
  std::string path_;
  std::vector<unsigned char> bytes_;
  std::vector<std::string> strings_;
  std::vector<ResourceEntry> entries_;
  ResourceModule module_{};
};

/// Changes the resources of a file: Begin, any number of Update, End.
class PLATFORM_API ResourceFileUpdate {
public:
  /// Starts from the file's resources, or from none when deleteExisting is true
  /// or the file does not exist. False (last error set) when it exists but does
  /// not load.
  bool Begin(const std::string& path, bool deleteExisting);
  /// Sets a resource; null data removes it.
  bool Update(const std::string& type, const std::string& name, const void* data, size_t size);
  /// Writes the file whole (a temporary file renamed over it), unless discard.
  bool End(bool discard);

private:
  struct Entry {
    std::string type, name;
    std::vector<unsigned char> data;
  };
  std::string path_;
  bool begun_ = false;
  std::vector<Entry> entries_;
};

}  // namespace platform
