// som/progid/file_obj.h: CFileObj, the binary file object scripts create as
// "DVN.FileObject".
//   Open(path, bits)   bits: 1 read (also when no access bit is set), 2 write,
//                      4 do not truncate, 8 read and write, 16 create
//   Close()            nothing when closed
//   Write(bytes)       a byte array only; all its bytes
//   ReadString(count)  up to count bytes as text
//   GetLength(), SetLength(length)
//   Seek(offset, origin)  origin 1 from the start, 2 from the end, 3 from the
//                      current position; the new position
// File errors are automation exceptions carrying the system's message.
#pragma once

#include <cstdint>
#include <string>

#include "script/dispatch.h"

class CFileObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgBadWriteType[] = "Parameter type is not supported in CFileObj::Write";
  static constexpr char kMsgNotOpen[] = "File is not opened";

  enum OpenBits : int32_t { kRead = 1, kWrite = 2, kNoTruncate = 4, kReadWrite = 8, kCreate = 16 };
  enum SeekOrigin : int32_t { kFromStart = 1, kFromEnd = 2, kFromCurrent = 3 };

  void Open(const std::string& path, int32_t bits);
  void Close();
  void Write(const scr::Variant& data);
  std::string ReadString(int32_t count);
  int64_t GetLength();
  void SetLength(int32_t length);
  int64_t Seek(int32_t offset, int32_t origin);

protected:
  ~CFileObj() override;

private:
  int Fd() const;

  int fd_ = -1;
  std::string path_;
};
