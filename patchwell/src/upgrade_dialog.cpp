// The progress dialog's commands and its timer.
#include "upgrade_dialog.h"

#include <patchwell/schema.h>
#include <patchwell/upgrade_monitor.h>

#include <algorithm>

namespace patchwell {

bool CDBUpgradeDialog::OnCommand(unsigned command, unsigned param) {
  switch (command) {
    case kShowTitle:
    case kChecking:
    case kProcessing: {
      const char* title = OperationTitle(static_cast<int>(param));
      // An operation without a title leaves the text as it was.
      if (!title) return true;
      const char* prefix = command == kChecking ? "Checking " : command == kProcessing ? "Processing " : "";
      SetText(std::string(prefix) + title);
      return true;
    }
    case kBoost:
      if (pos_ <= 95) SetPos(pos_ + static_cast<int>(std::min<unsigned>(param, kMaxPos)));
      return true;
    case kSetPos:
      SetPos(static_cast<int>(std::min<unsigned>(param, kMaxPos)));
      return true;
  }
  return false;
}

void CDBUpgradeDialog::Report(unsigned operation, unsigned state) {
  OnCommand(state, operation);
  if (state == kChecking) SetPos(pos_ + 1);
}

void CDBUpgradeDialog::OnTimer() {
  const int p = pos_;
  if (p > 95) return;
  SetPos(p + (p < 30 ? 2 : p < 55 ? 3 : 1));
  delay_ = static_cast<unsigned>(p < 30 ? p * 50 : p < 55 ? p * 150 : p > 85 ? p * 1000 : p * 200);
}

void CDBUpgradeDialog::SetText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  if (view_) view_->SetText(text_.c_str());
}

void CDBUpgradeDialog::SetPos(int pos) {
  // The bar keeps to its range, as a progress control does.
  pos = std::clamp(pos, kMinPos, kMaxPos);
  if (pos == pos_) return;
  pos_ = pos;
  if (view_) view_->SetPos(pos_);
}

}  // namespace patchwell
