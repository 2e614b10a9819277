// basekit/textlog.h: append-only text logs and the process-wide main log.
//
// A CTextLog is one file that records are appended to, each with an optional
// "MM/DD/YY HH:MM:SS<TAB>" prefix (local time) and a CR, LF or CR LF line end.
// The log has no size limit of its own: its owner checks GetSize and cuts it
// (Truncate) or rotates it into a gzip backup (RotateLog).
//
// Every operation takes the log's own lock, and each record is written by a
// single write on an appending handle, so records from several threads never
// interleave. Failures are false results; nothing here throws.
#pragma once

#include <basekit/export.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace bsv {

class BASEKIT_API CTextLog {
public:
  /// Mode bits; the default is all three (prefix, CR LF).
  enum : unsigned { MODE_DATETIME = 1, MODE_CR = 2, MODE_LF = 4, MODE_DEFAULT = 7 };
  /// Records longer than this are cut by Write.
  static constexpr size_t kMaxText = 1023;

  CTextLog();
  virtual ~CTextLog();
  // A copy would share, and later close twice, the file handle.
  CTextLog(const CTextLog&) = delete;
  CTextLog& operator=(const CTextLog&) = delete;

  /// Resolves fileName to a full path ("\" read as "/") and keeps it, then opens
  /// the file for appending, creating it when missing. A log already open is
  /// closed first. True when open.
  bool Open(const char* fileName);
  /// Formats one record of at most kMaxText characters (longer texts are cut) and
  /// writes it. False when closed, when the format fails or when the text is empty
  /// (then nothing is written).
  bool Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Writes one record: prefix, the length bytes of text, line end. False when
  /// closed or when the record could not be written whole.
  bool WriteText(const char* text, size_t length);
  /// Size of the file in bytes; 0 when closed. A file of 4 GiB or more reads as
  /// 0xFFFFFFFF, so a size check against a limit still fires.
  uint32_t GetSize();
  /// Flushes the file to the disk. False when closed.
  bool Flush();
  /// Closes the file, keeping the path for Resume.
  void Suspend();
  /// Opens the kept path again, appending. False when there is none or it fails.
  bool Resume();
  /// keepTail: keeps the last keep bytes of the log (a log of keep bytes or less
  /// stays as it is). Otherwise keeps its first keep bytes. The next record goes
  /// after what was kept. False when closed or when the log could not be cut;
  /// a failure before the log is rewritten leaves it as it was.
  bool Truncate(unsigned long keep, bool keepTail);
  /// Closes the file; the path is emptied and the mode goes back to the default.
  void Close();

  void SetMode(unsigned mode);
  unsigned GetMode() const;
  /// The full path; empty when never opened or after Close.
  std::string GetPath() const;

private:
  friend bool RotateLog(CTextLog& log, unsigned long limit, unsigned long keep);

  bool OpenLocked(const std::string& path);
  void CloseLocked();
  bool TruncateLocked(unsigned long keep, bool keepTail);
  bool CopyTailLocked(uint64_t size, unsigned long keep);
  uint64_t SizeLocked() const;

  mutable std::mutex lock_;
  int fd_ = -1;
  std::string path_;
  unsigned mode_ = MODE_DEFAULT;
};

/// The process-wide main log (billlog.txt); reached through
/// CSingleton<CMainLog, CSimplePtr<CMainLog>>::getIt().
class BASEKIT_API CMainLog : public CTextLog {};

/// While one lives, the records that its thread writes to the main log are also kept
/// in it (whether or not the log is open), so that a caller running a library on a
/// thread of its own learns what the library logged. Captures nest: the inner one
/// takes the records while it lives.
class BASEKIT_API CMainLogCapture {
public:
  CMainLogCapture();
  ~CMainLogCapture();
  CMainLogCapture(const CMainLogCapture&) = delete;
  CMainLogCapture& operator=(const CMainLogCapture&) = delete;

  /// The text of the newest record (no prefix, no line end); "" when none came.
  const std::string& Last() const { return last_; }

private:
  friend class CTextLog;
  CMainLogCapture* previous_;
  std::string last_;
};

/// Whether name (a file name without its folder) is that of the copy Truncate makes
/// beside the log while it keeps the tail: "tlog" and mkstemp's six letters or digits.
BASEKIT_API bool IsTruncateCopyName(const std::string& name);

/// Rotates the log when its size is above limit: the whole file is compressed
/// with gzip at level 9 into "<log path>.bak[<seconds since 1970>].gz", then only
/// the last keep bytes of the log stay. Writers on other threads wait meanwhile
/// instead of losing records. The log is cut only once the backup is complete;
/// when the backup cannot be written (or that name already exists) the log stays
/// whole. True when the log was backed up and cut.
BASEKIT_API bool RotateLog(CTextLog& log, unsigned long limit, unsigned long keep);
/// The usual rotation: keeps the last third of the limit.
BASEKIT_API bool RotateLog(CTextLog& log, unsigned long limit);

}  // namespace bsv

/// A plain, non-owning pointer: the holder of a singleton that is never freed.
template <class T>
class CSimplePtr {
public:
  CSimplePtr() = default;
  explicit CSimplePtr(T* p) : p_(p) {}
  T* get() const { return p_; }
  void reset(T* p = nullptr) { p_ = p; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

/// One object of T for the whole process. Each instantiation's members are
/// specialised in the library that owns T, so every library that links it sees
/// the same object (an inline static would give each library its own copy).
template <class T, class TPtr = CSimplePtr<T>>
class BASEKIT_API CSingleton {
public:
  /// The object, created on the first call and kept for the life of the process.
  static T& getIt();
  /// Forgets the object without freeing it (someone may still hold it); the next
  /// getIt creates a new one.
  static void reset();
};

template <>
BASEKIT_API bsv::CMainLog& CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt();
template <>
BASEKIT_API void CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::reset();
