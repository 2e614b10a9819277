/*
 * Holds at most one open spreadsheet file, made by the linked adapter.
 */
#include "adapter/quillon_import.h"

#include "storage/errors.h"

namespace gridcore {

void TQuillonImport::OpenFile(const std::string& path) {
  if (!Adapter) throw EExcelException(kNoAdapter);
  CloseFile();
  file_ = Adapter->NewFile();
  try {
    file_->Connect();
    file_->OpenFile(path);
    file_->SelectSheet(file_->ActiveSheet());
  } catch (...) {
    // file_ was set before Connect, so a half-opened file must go or File() would hand it out.
    CloseFile();
    throw;
  }
}

void TQuillonImport::CloseFile() {
  if (!file_) return;
  try {
    file_->CloseFile();
  } catch (...) {
  }
  // Still runs when closing threw.
  try {
    file_->Disconnect();
  } catch (...) {
  }
  file_.reset();
}

TExcelFile& TQuillonImport::File() {
  if (!file_) throw EExcelException(kNoOpenFile);
  return *file_;
}

}  // namespace gridcore
