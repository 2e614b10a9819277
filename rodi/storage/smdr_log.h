// storage/smdr_log.h: the SMDR log (smdrlog.txt), a raw copy of every byte read from
// the PBXs. One per process, written by every port worker: each operation takes the
// log's lock, so an open, close or rotation never meets a writer half-way.
#pragma once

#include <basekit/textlog.h>

#include <mutex>
#include <string>

class CSmdrLog {
public:
  static CSmdrLog& Get();

  /// Opens the log named by key LogFile of section Comm (default "smdrlog.txt",
  /// written back when the key is empty) in mode 0 (the bytes alone), rotates it
  /// against key LogLimit of section SMDR (default 5,242,880) keeping nothing of the
  /// old text, and writes its full path to key SMDRLogPath of section Current_Session.
  bool Open();
  void Close();
  bool IsOpen();
  /// Appends the bytes as they came, as one record, and rotates the log once it has
  /// grown past its limit. False when the log is closed.
  bool Write(const char* bytes, size_t count);
  bool Flush();
  /// Empties the log.
  bool Truncate();
  void Suspend();
  bool Resume();
  /// Rotates against the profile's limit; true when it was rotated.
  bool Rotate();
  std::string GetPath();

private:
  std::mutex lock_;
  bsv::CTextLog log_;
  unsigned long limit_ = 0;   // read at Open
  unsigned long written_ = 0;  // bytes since the size was last looked at
};
