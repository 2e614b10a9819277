// platform/whole_file.h: a file that appears under its name whole or not at all.
//
// The bytes go to a temporary file beside the final name ("<name>.tmp-XXXXXX"); Commit
// flushes it to the disk, checks its size and renames it into place. Until then nothing
// changes under the final name, so a full disk leaves an earlier file of that name as it
// was and never an empty or cut one. Every failure comes back as a sentence that names
// the file and the cause.
//
// gridcore, which links no other project library, compiles this file into itself.
#pragma once

#include <platform/export.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class PLATFORM_API WholeFile {
public:
  WholeFile() = default;
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  /// Removes the temporary file unless Commit succeeded.
  ~WholeFile();

  /// Creates the temporary file beside path, readable as the process's umask allows.
  bool Open(const std::string& path, std::string* error);
  /// The temporary file, for writers that write it by name (zlib, SQLite). They must
  /// have closed it before Commit.
  const std::string& TempPath() const { return temp_; }
  /// The temporary file's descriptor, open for writing.
  int Descriptor() const { return fd_; }

  /// Appends bytes; a failure is remembered and reported by Commit.
  bool Write(const void* data, size_t size);

  /// Flushes the temporary file to the disk, checks that it holds every byte written
  /// through Write (or expectedSize for a writer of its own; -1: not known), and
  /// renames it to the final name. replace false: an existing file of that name is
  /// kept and the commit fails. On failure the temporary file is removed.
  bool Commit(std::string* error, bool replace = true, int64_t expectedSize = -1);

  /// Removes the temporary file; nothing appears under the final name.
  void Discard();

  /// The errno of the last failure (EEXIST: the final name was taken and replace false).
  int LastErrno() const { return lastErrno_; }

private:
  bool Fail(std::string* error, const std::string& what, int err);

  std::string path_, temp_;
  int fd_ = -1;
  uint64_t written_ = 0;
  int writeError_ = 0;
  int lastErrno_ = 0;
  bool usedWrite_ = false;
};

/// Whether name (a file name without its folder) has the shape of a WholeFile's
/// temporary file: a final name, ".tmp-" and mkstemp's six letters or digits; the final
/// name goes to *finalName. Such a file that outlived its process (killed while
/// writing) is nothing but lost room.
PLATFORM_API bool IsWholeFileTempName(const std::string& name, std::string* finalName = nullptr);
/// Whether name holds mkstemp's tail of six letters or digits from at to its end.
PLATFORM_API bool IsMkstempTail(const std::string& name, size_t at);
/// Whether name is a stem of at least one character, mark and mkstemp's tail (the shape
/// "<file><mark>XXXXXX" a writer gives its temporary file); the stem goes to *stem.
PLATFORM_API bool IsMkstempNameAfter(const std::string& name, std::string_view mark, std::string* stem = nullptr);

/// Writes the bytes to path through a WholeFile. False with the reason in words.
PLATFORM_API bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* error,
                                 bool replace = true);

}  // namespace platform
