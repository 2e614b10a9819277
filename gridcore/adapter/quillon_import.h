// The component that owns the open spreadsheet file of a handle.
#pragma once

#include <memory>
#include <string>

#include "adapter/excel_file.h"

namespace gridcore {

// Messages of the handle and report layers (outside the workbook's table).
inline constexpr const char* kNoOpenFile = "There is no open file";
inline constexpr const char* kNoAdapter = "There is no Adapter linked to the report";

class TQuillonImport {
 public:
  TExcelAdapter* Adapter = nullptr;

  ~TQuillonImport() { CloseFile(); }
  // Closes any open file, then opens the template; a failure leaves no file open.
  void OpenFile(const std::string& path);
  // Close and disconnect, each with its own errors swallowed.
  void CloseFile();
  // The open file; "There is no open file" without one.
  TExcelFile& File();
  bool HasFile() const { return file_ != nullptr; }

 private:
  std::unique_ptr<TExcelFile> file_;
};

}  // namespace gridcore
